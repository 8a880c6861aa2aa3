/*
 * Collects text in an inline buffer and moves it to m_text once it no longer fits or str() is
 * called; a negative m_inlineSize records that move.
 */
#include <cstring>

#include <jnUtils/StringStream>

namespace orvo {

xostream& StringStream::put(const char* s, ssize_t n) {
  if (n <= 0) return *this;
  if (m_inlineSize >= 0) {
    if (n <= kInlineCapacity - m_inlineSize) {
      std::memcpy(m_inline + m_inlineSize, s, static_cast<size_t>(n));
      m_inlineSize += n;
      return *this;
    }
    MoveToHeap(m_inlineSize + n);
  }
  m_text.append(s, n);
  return *this;
}

xostream& StringStream::put(char c) { return put(&c, 1); }

const xstring& StringStream::str() const {
  MoveToHeap(m_inlineSize);
  return m_text;
}

// After a move m_inlineSize stays negative, so later text still goes to m_text.
void StringStream::clear() {
  if (m_inlineSize >= 0) m_inlineSize = 0;
  m_text.clear();
}

void StringStream::MoveToHeap(ssize_t needed) const {
  if (m_inlineSize < 0) return;
  m_text.reserve(needed > m_capacity ? needed : m_capacity);
  m_text.append(m_inline, m_inlineSize);
  m_inlineSize = -1;
}

}  // namespace orvo
