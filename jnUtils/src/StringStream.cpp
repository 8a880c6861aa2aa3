#include <jnUtils/StringStream>

namespace orvo {

xostream& StringStream::put(const char* s, ssize_t n) {
  m_text.append(s, n);
  return *this;
}

xostream& StringStream::put(int v) { return xostream::put(v); }

xostream& StringStream::put(char c) {
  m_text.push_back(c);
  return *this;
}

}  // namespace orvo
