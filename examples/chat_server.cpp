// A chat server on one thread: every line a client sends goes to every other client.
//
//   chat_server [PORT]        listens on 127.0.0.1:PORT (0 or none: a port the system picks)
//
// It prints "listening on 127.0.0.1:<port>" once it listens, a line for each client that joins,
// leaves or is dropped, and stops cleanly on SIGINT or SIGTERM. One Poller watches the listener
// and every client; reads and writes never wait (TryRead, TryWrite), so a client that does not
// read holds up nobody: what it has not taken waits in its own queue, and when that queue
// passes kMaxQueued bytes the client is dropped. Out of descriptors, it stops asking for the
// listener for kAcceptPause and waits, rather than spin on a listener that stays ready while
// every Accept fails. Try it with `nc 127.0.0.1 <port>` in a few terminals.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jnSocket/Poller>
#include <jnSocket/Socket>

namespace {

constexpr size_t kMaxLine = 4096;          // a longer line goes on in pieces of this size
constexpr size_t kMaxQueued = 256 * 1024;  // unsent bytes a client may have before it is dropped
constexpr int kMaxEvents = 64;
constexpr std::chrono::milliseconds kAcceptPause{100};  // without descriptors, until the next try

struct Client {
  explicit Client(orvo::Socket* accepted, int number) : socket(accepted), id(number) {}
  std::unique_ptr<orvo::Socket> socket;
  int id;
  char line[kMaxLine];  // the line being received, up to its '\n'
  size_t lineLength = 0;
  std::string queued;  // output the system has not taken yet, from `sent` on
  size_t sent = 0;
  bool dropped = false;
};

std::atomic<orvo::Poller*> s_poller{nullptr};  // lock-free, so the handler may read it
volatile sig_atomic_t s_stop = 0;

// Only async-signal-safe work here: a flag and Wake, which writes the Poller's eventfd.
void RequestStop(int) {
  s_stop = 1;
  orvo::Poller* poller = s_poller.load();
  if (poller != nullptr) poller->Wake();
}

class ChatServer {
 public:
  ChatServer(orvo::Socket& listener, orvo::Poller& poller) : m_listener(listener), m_poller(poller) {
    m_poller.Add(m_listener, orvo::Poller::kReadable);  // its context stays null
  }

  ~ChatServer() {
    m_poller.Remove(m_listener);
    for (auto& client : m_clients) m_poller.Remove(*client->socket);
  }

  void Run() {
    while (s_stop == 0) {
      const int n = m_poller.Wait(m_events, kMaxEvents, WaitTimeout());
      if (m_paused && std::chrono::steady_clock::now() >= m_resumeAt) {
        m_paused = false;
        m_poller.Modify(m_listener, orvo::Poller::kReadable);
      }
      for (int i = 0; i < n; ++i) {
        const orvo::Poller::Event& event = m_events[i];
        if (event.socket == nullptr) continue;  // removed earlier in this loop
        if (event.context == nullptr) {
          if (event.readable) AcceptOne();
          continue;
        }
        Client& client = *static_cast<Client*>(event.context);
        try {
          if (event.readable) ReadLines(client);
          if (event.writable && !client.dropped) Flush(client);
          if ((event.hangUp || event.error) && !client.dropped) Drop(client, "left");
        } catch (const orvo::SocketException&) {
          Drop(client, "left");
        }
        ForgetDropped();
      }
    }
    std::printf("stopping with %zu clients\n", m_clients.size());
  }

 private:
  // Milliseconds until the listener is asked for again; -1 (no limit) while it is.
  int WaitTimeout() const {
    if (!m_paused) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_resumeAt - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
  }

  void AcceptOne() {
    orvo::Socket* accepted = m_listener.Accept();
    if (accepted == nullptr) {
      const int error = orvo::LastSocketError();
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // This lasts until clients leave, and the listener stays ready all the while (the
        // connection waits in the backlog): ask again only after a pause.
        m_poller.Modify(m_listener, 0);
        m_paused = true;
        m_resumeAt = std::chrono::steady_clock::now() + kAcceptPause;
      }
      return;  // else the connection went before it was taken
    }
    m_clients.push_back(std::make_unique<Client>(accepted, ++m_lastId));
    Client& client = *m_clients.back();
    m_poller.Add(*client.socket, orvo::Poller::kReadable, &client);
    std::printf("client %d joined\n", client.id);
  }

  // Reads what waits now and sends on every complete line (or a piece of kMaxLine bytes).
  void ReadLines(Client& client) {
    orvo::octet_t buffer[16384];
    const orvo::ssize_t n = client.socket->TryRead(buffer, sizeof buffer);
    if (n == -1) return;  // nothing after all
    if (n == 0) {
      Drop(client, "left");
      return;
    }
    for (orvo::ssize_t i = 0; i < n; ++i) {
      client.line[client.lineLength++] = static_cast<char>(buffer[i]);
      if (buffer[i] == '\n' || client.lineLength == kMaxLine) {
        Broadcast(client, client.line, client.lineLength);
        client.lineLength = 0;
      }
    }
  }

  void Broadcast(const Client& from, const char* text, size_t length) {
    for (auto& to : m_clients) {
      if (to.get() != &from && !to->dropped) Queue(*to, text, length);
    }
  }

  void Queue(Client& client, const char* text, size_t length) {
    if (client.queued.size() - client.sent + length > kMaxQueued) {
      Drop(client, "dropped: it does not read");
      return;
    }
    const bool wasIdle = client.sent == client.queued.size();
    client.queued.append(text, length);
    if (wasIdle) {
      try {
        Flush(client);
      } catch (const orvo::SocketException&) {
        Drop(client, "left");
      }
    }
  }

  // Hands the system what it takes now; asks to hear when there is room for the rest.
  void Flush(Client& client) {
    while (client.sent < client.queued.size()) {
      const auto* data = reinterpret_cast<const orvo::octet_t*>(client.queued.data()) + client.sent;
      const orvo::ssize_t taken =
          client.socket->TryWrite(data, static_cast<orvo::ssize_t>(client.queued.size() - client.sent));
      if (taken == -1) break;
      client.sent += static_cast<size_t>(taken);
    }
    const bool done = client.sent == client.queued.size();
    if (done) {
      client.queued.clear();
      client.sent = 0;
    }
    m_poller.Modify(*client.socket, done ? orvo::Poller::kReadable : orvo::Poller::kReadable | orvo::Poller::kWritable);
  }

  // Unregisters at once (so later entries of this Wait skip it); deleted by ForgetDropped.
  void Drop(Client& client, const char* why) {
    if (client.dropped) return;
    client.dropped = true;
    m_poller.Remove(*client.socket);
    std::printf("client %d %s\n", client.id, why);
  }

  void ForgetDropped() {
    m_clients.erase(std::remove_if(m_clients.begin(), m_clients.end(), [](const auto& c) { return c->dropped; }),
                    m_clients.end());
  }

  orvo::Socket& m_listener;
  orvo::Poller& m_poller;
  // Remove clears the entries of the sockets it removes in the array of the last Wait, so the
  // array lives as long as anything may call Remove: the destructor does, too.
  orvo::Poller::Event m_events[kMaxEvents];
  std::vector<std::unique_ptr<Client>> m_clients;
  int m_lastId = 0;
  bool m_paused = false;  // the listener is registered with nothing asked until m_resumeAt
  std::chrono::steady_clock::time_point m_resumeAt;
};

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each report reaches a pipe as it happens
  try {
    orvo::Socket listener(-1);
    listener.Create(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listener.SetReuseAddress(true);
    listener.Bind(orvo::IPAddress(127, 0, 0, 1), port);
    listener.Listen(SOMAXCONN);  // a full backlog drops handshakes: leave room for a burst
    orvo::Poller poller;
    s_poller = &poller;
    struct sigaction action {};
    action.sa_handler = &RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::printf("listening on 127.0.0.1:%d\n", listener.GetLocalPort());
    {
      ChatServer server(listener, poller);
      server.Run();
    }
    s_poller = nullptr;
  } catch (const orvo::SocketException&) {
    std::fprintf(stderr, "chat_server: %s\n", orvo::SocketErrorText(orvo::LastSocketError()).c_str());
    return 1;
  }
  std::printf("stopped\n");
  return 0;
}
