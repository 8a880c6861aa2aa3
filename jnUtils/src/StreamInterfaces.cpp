#include <jnUtils/StreamInterfaces>

namespace orvo {

// Defined here so that the class's type information lives in this library alone.
void StreamClosedException::Write(xostream& os) const { os.put("Stream closed", 13); }

}  // namespace orvo
