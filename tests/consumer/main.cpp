// Uses a few parts of the installed library: an address parser, its writer and a socket.
#include <sys/socket.h>

#include <cstdio>

#include <jnSocket/Socket>
#include <jnUtils/StringStream>

int main() {
  orvo::uint32 value = 0;
  if (!orvo::StringToIPAddress("127.0.0.1", value)) return 1;
  orvo::StringStream text;
  text << orvo::IPAddress(value);
  orvo::Socket socket(-1);
  socket.Create(AF_INET, SOCK_DGRAM, 0);
  std::printf("consumer: read %s, opened a socket: %s\n", text.str().c_str(), socket.IsOpen() ? "yes" : "no");
  return text.str() == "127.0.0.1" && socket.IsOpen() ? 0 : 1;
}
