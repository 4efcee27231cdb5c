// A TLS server with nothing around the TLS library: what a server built on it could reach at
// best, the ceiling against which quorel-pop3d's handshakes per second are held.
//
//   bare_tls_server --port P --threads N --cert FILE --key FILE
//
// Each thread has a listening socket of its own on the port (SO_REUSEPORT) and its own epoll,
// so that no connection ever moves between threads. A connection gets the handshake, a
// greeting line and, when the client ends it, the close notification a TLS server owes and
// the close; it has no log, no settings, no accounts and keeps the library's buffers. The TLS
// settings are quorel-pop3d's: TLS 1.2 or later, ECDHE with AEAD suites, its groups and key-share
// retry, one TLS 1.3 ticket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sspi/vqTlsKeyShare.h"
#include "vqBenchOptions.h"

namespace {

constexpr char kGreeting[] = "+OK bare TLS server ready\r\n";

struct Options {
  int port = 0;
  int threads = 1;
  std::string cert;
  std::string key;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "bare_tls_server: %s\nusage: bare_tls_server --port P --threads N "
               "--cert FILE --key FILE\n",
               why.c_str());
  std::exit(2);
}

bool SetOption(Options& o, const std::string& name, const std::string& value) {
  if (name == "--port") {
    o.port = std::atoi(value.c_str());
  } else if (name == "--threads") {
    o.threads = std::atoi(value.c_str());
  } else if (name == "--cert") {
    o.cert = value;
  } else if (name == "--key") {
    o.key = value;
  } else {
    return false;
  }
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options o = ReadOptions<Options>(argc, argv, SetOption, Usage);
  if (o.port <= 0 || o.threads < 1 || o.cert.empty() || o.key.empty()) {
    Usage("need --port, --threads >= 1, --cert and --key");
  }
  return o;
}

SSL_CTX* MakeLibraryContext(const Options& options) {
  SSL_CTX* library = SSL_CTX_new(TLS_server_method());
  std::vector<int> groups;
  for (const sspi::TvqTlsGroup& group : sspi::kTlsGroups) {
    groups.push_back(group.nid);
  }
  const bool built =
      library != nullptr && SSL_CTX_set_min_proto_version(library, TLS1_2_VERSION) == 1 &&
      SSL_CTX_set_cipher_list(library, "ECDHE+AESGCM:ECDHE+CHACHA20") == 1 &&
      SSL_CTX_set_ciphersuites(
          library, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") ==
          1 &&
      SSL_CTX_set1_groups(library, groups.data(), groups.size()) == 1 &&
      SSL_CTX_use_certificate_chain_file(library, options.cert.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(library, options.key.c_str(), SSL_FILETYPE_PEM) == 1;
  if (!built) {
    std::fprintf(stderr, "bare_tls_server: %s\n", ERR_reason_error_string(ERR_get_error()));
    std::exit(1);
  }
  SSL_CTX_set_options(
      library, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_num_tickets(library, 1);
  sspi::PreferCheapKeyShares(library);
  return library;
}

struct Connection {
  int fd;
  SSL* tls;
  bool greeted = false;
};

class Worker {
 public:
  Worker(SSL_CTX* library, int port) : library_(library) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0) {
      std::perror("bare_tls_server: listen");
      std::exit(1);
    }
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
  }

  [[noreturn]] void Run() {
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          AcceptAll();
        } else {
          Step(*static_cast<Connection*>(events[i].data.ptr));
        }
      }
    }
  }

 private:
  void AcceptAll() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* connection = new Connection{fd, SSL_new(library_)};
      SSL_set_fd(connection->tls, fd);
      SSL_set_accept_state(connection->tls);
      epoll_event event{};
      event.events = EPOLLIN | EPOLLET;
      event.data.ptr = connection;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
      Step(*connection);
    }
  }

  // Edge-triggered: each step goes on until the library wants more from the peer.
  void Step(Connection& connection) {
    if (!connection.greeted) {
      const int result = SSL_do_handshake(connection.tls);
      if (result != 1) {
        if (!WantsMore(connection, result)) {
          Close(connection);
        }
        return;
      }
      connection.greeted = true;
      SSL_write(connection.tls, kGreeting, sizeof kGreeting - 1);
    }
    char buffer[4096];
    for (;;) {
      const int result = SSL_read(connection.tls, buffer, sizeof buffer);
      if (result <= 0) {
        if (!WantsMore(connection, result)) {
          SSL_shutdown(connection.tls);
          Close(connection);
        }
        return;
      }
    }
  }

  static bool WantsMore(const Connection& connection, int result) {
    const int error = SSL_get_error(connection.tls, result);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }

  void Close(Connection& connection) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
    SSL_free(connection.tls);
    ::close(connection.fd);
    delete &connection;
  }

  SSL_CTX* library_;
  int listener_;
  int epoll_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* library = MakeLibraryContext(options);
  std::vector<std::thread> threads;
  for (int i = 0; i < options.threads; ++i) {
    threads.emplace_back([library, &options] { Worker(library, options.port).Run(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}
