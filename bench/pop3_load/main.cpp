// POP3 load generator: many concurrent sessions over epoll, bounded in count and time.
//
//   pop3_load --port P --mode full  --clients 50 --users 2000 [--sessions N] [--seconds S]
//   pop3_load --port P --mode login --clients 50 --users 2000
//   pop3_load --port P --mode retr  --user big --sessions 3
//   pop3_load --port P --mode idle  --clients 2000 --hold 10
//   pop3_load --port P --mode handshake --clients 50 --tls implicit
//   any mode with --auth cram-md5|scram-sha-256|plain: SASL AUTH in place of USER/PASS
//   any mode with --tls implicit|stls: TLS from the start, or after the greeting by STLS
//   any mode with --first-user N: accounts from userN on, for loaders run side by side
//
// full: connect, USER/PASS, STAT, LIST, UIDL, RETR of every message, QUIT. login: connect,
// USER/PASS, QUIT. retr: full sessions of one account (one large message). idle: log in
// --clients sessions, print "READY", hold them --hold seconds, check each with NOOP, QUIT;
// with --idle-login no the sessions are held before the login and checked with USER.
// handshake: connect, TLS handshake, greeting, close. TLS sessions are never resumed, so
// each pays a full handshake; the server's certificate is not verified (loopback only).
// Every client uses its own accounts (userNNNN, one session per maildrop at a time).
// The result is one line of "key=value" pairs on standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vqBenchOptions.h"

namespace {

using Clock = std::chrono::steady_clock;

// Idle sessions logging in at once per thread: with 8 threads well inside a server's accept
// queue, whose overflow would leave connections that the client thinks open and the server
// never saw.
constexpr size_t kIdleRamp = 8;
// A reply that takes longer than this fails its session.
constexpr auto kReplyTimeout = std::chrono::seconds(15);

enum class Mode { Full, Login, Retr, Idle, Handshake };
enum class Tls { None, Implicit, Stls };
enum class Auth { User, CramMd5, ScramSha256, Plain };

struct Options {
  std::string host = "127.0.0.1";
  int port = 110;
  Mode mode = Mode::Full;
  Auth auth = Auth::User;
  Tls tls = Tls::None;
  int clients = 1;
  int users = 2000;
  std::string userPrefix = "user";
  int firstUser = 0;  // the accounts are firstUser to firstUser + users - 1
  std::string user;   // one fixed account instead of the numbered ones
  std::string password = "pw";
  long sessions = 0;  // 0: as many as fit in --seconds
  double seconds = 10;
  double hold = 10;
  bool idleLogin = true;  // idle: hold logged-in sessions, else sessions before the login
  int threads = 1;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "pop3_load: %s\n", why.c_str());
  std::exit(2);
}

bool SetOption(Options& o, const std::string& name, const std::string& value) {
  if (name == "--host") {
    o.host = value;
  } else if (name == "--port") {
    o.port = std::stoi(value);
  } else if (name == "--mode") {
    if (value == "full") {
      o.mode = Mode::Full;
    } else if (value == "login") {
      o.mode = Mode::Login;
    } else if (value == "retr") {
      o.mode = Mode::Retr;
    } else if (value == "idle") {
      o.mode = Mode::Idle;
    } else if (value == "handshake") {
      o.mode = Mode::Handshake;
    } else {
      Usage("unknown mode " + value);
    }
  } else if (name == "--auth") {
    if (value == "user") {
      o.auth = Auth::User;
    } else if (value == "cram-md5") {
      o.auth = Auth::CramMd5;
    } else if (value == "scram-sha-256") {
      o.auth = Auth::ScramSha256;
    } else if (value == "plain") {
      o.auth = Auth::Plain;
    } else {
      Usage("unknown auth " + value);
    }
  } else if (name == "--tls") {
    if (value == "none") {
      o.tls = Tls::None;
    } else if (value == "implicit") {
      o.tls = Tls::Implicit;
    } else if (value == "stls") {
      o.tls = Tls::Stls;
    } else {
      Usage("unknown tls " + value);
    }
  } else if (name == "--clients") {
    o.clients = std::stoi(value);
  } else if (name == "--users") {
    o.users = std::stoi(value);
  } else if (name == "--user-prefix") {
    o.userPrefix = value;
  } else if (name == "--first-user") {
    o.firstUser = std::stoi(value);
  } else if (name == "--user") {
    o.user = value;
  } else if (name == "--password") {
    o.password = value;
  } else if (name == "--sessions") {
    o.sessions = std::stol(value);
  } else if (name == "--seconds") {
    o.seconds = std::stod(value);
  } else if (name == "--hold") {
    o.hold = std::stod(value);
  } else if (name == "--idle-login") {
    if (value != "yes" && value != "no") {
      Usage("--idle-login is yes or no");
    }
    o.idleLogin = value == "yes";
  } else if (name == "--threads") {
    o.threads = std::stoi(value);
  } else {
    return false;
  }
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options o = ReadOptions<Options>(argc, argv, SetOption, Usage);
  if (o.clients < 1 || o.threads < 1 || (o.user.empty() && o.users < o.clients)) {
    Usage("need clients >= 1, threads >= 1 and users >= clients");
  }
  if (o.mode == Mode::Handshake && o.tls == Tls::None) {
    Usage("mode handshake needs --tls");
  }
  o.threads = std::min(o.threads, o.clients);
  return o;
}

// Counters shared by the threads.
struct Totals {
  std::atomic<long> started{0};
  std::atomic<long> completed{0};
  std::atomic<long> errors{0};
  std::atomic<long long> bytes{0};
  std::atomic<long> commands{0};
  std::atomic<int> established{0};
  std::atomic<int> alive{0};
};

enum class Step {
  Connect,
  Handshake,
  Greeting,
  Stls,
  User,
  Pass,
  Auth,
  Stat,
  List,
  Uidl,
  Retr,
  Quit,
  Idle,
  Noop,
  Done
};

// One client slot: it runs one session after another over its own accounts.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
  int index = 0;
  long round = 0;  // sessions this client has started
  Step step = Step::Connect;
  int messages = 0;
  int nextMessage = 0;
  int authRound = 0;  // challenges answered in this AUTH exchange
  std::string scramFirstBare;
  std::string in;
  size_t scanFrom = 0;  // where to resume looking for the end of a multi-line reply
  std::string out;
  size_t outSent = 0;
  Clock::time_point sentAt;
};

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string UnBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) {
    return {};
  }
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
    --size;
  }
  out.resize(size);
  return out;
}

std::string Hmac(const EVP_MD* md, const std::string& key, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

// The value of attribute name ("r", "s", "i") of a SCRAM message.
std::string ScramAttribute(const std::string& message, char name) {
  const std::string key = std::string(1, name) + "=";
  size_t at = message.rfind(key, 0) == 0 ? 0 : message.find("," + key);
  if (at == std::string::npos) {
    return {};
  }
  at += at == 0 ? 2 : 3;
  return message.substr(at, message.find(',', at) - at);
}

class LoadThread {
 public:
  LoadThread(const Options& options, Totals& totals, std::vector<int> clientIndexes)
      : options_(options), totals_(totals), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) {
      throw std::runtime_error("epoll_create1 failed");
    }
    if (options_.tls != Tls::None) {
      tls_ = NewTlsContext();
    }
    for (int index : clientIndexes) {
      auto client = std::make_unique<Client>();
      client->index = index;
      clients_.push_back(std::move(client));
    }
  }
  LoadThread(const LoadThread&) = delete;
  LoadThread& operator=(const LoadThread&) = delete;
  ~LoadThread() {
    for (auto& client : clients_) {
      CloseSocket(*client);
    }
    SSL_CTX_free(tls_);
    ::close(epoll_);
  }

  // Runs sessions until the count or the time is used up (idle: until every session is
  // logged in, a few at a time so that the server's accept queue is not flooded).
  void Run(Clock::time_point deadline) {
    deadline_ = deadline;
    const size_t first =
        options_.mode == Mode::Idle ? std::min(clients_.size(), kIdleRamp) : clients_.size();
    for (nextIdle_ = 0; nextIdle_ < first; ++nextIdle_) {
      StartSession(*clients_[nextIdle_]);
    }
    Loop();
  }

  // Idle mode, after the hold: NOOP on every idle session, then QUIT.
  void CheckIdle(Clock::time_point deadline) {
    deadline_ = deadline;
    for (auto& client : clients_) {
      if (client->step == Step::Idle) {
        // NOOP is answered only once logged in; USER is before.
        Send(*client, Step::Noop, options_.idleLogin ? "NOOP" : "USER " + UserName(*client));
      }
    }
    Loop();
  }

  std::vector<uint32_t>& Latencies() { return latencies_; }

 private:
  // No verification (our own loopback benchmark), no session cache and no tickets, so that
  // every session pays a full handshake; buffers released so that idle sessions stay small.
  static SSL_CTX* NewTlsContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
      throw std::runtime_error("SSL_CTX_new failed");
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    return context;
  }

  void Loop() {
    epoll_event events[256];
    auto nextTimeoutCheck = Clock::now() + std::chrono::seconds(1);
    while (Busy() && Clock::now() < deadline_) {
      if (Clock::now() >= nextTimeoutCheck) {
        FailLateReplies();
        nextTimeoutCheck = Clock::now() + std::chrono::seconds(1);
      }
      const int n = ::epoll_wait(epoll_, events, 256, 50);
      for (int i = 0; i < n; ++i) {
        Client& client = *static_cast<Client*>(events[i].data.ptr);
        if (client.step == Step::Handshake) {
          ContinueHandshake(client);
          continue;
        }
        if (events[i].events & EPOLLOUT) {
          Flush(client);
        }
        if (client.fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
          Receive(client);
        }
      }
      // Sessions that ended start again here, not from inside the handlers, so that a
      // server that refuses at once cannot make the calls nest.
      std::vector<Client*> restart;
      restart.swap(restart_);
      for (Client* client : restart) {
        StartSession(*client);
      }
    }
  }

  void FailLateReplies() {
    const auto now = Clock::now();
    for (auto& client : clients_) {
      if (client->fd >= 0 && client->step != Step::Idle && now - client->sentAt > kReplyTimeout) {
        std::fprintf(stderr, "pop3_load: %s: no reply in time (step %d)\n",
                     UserName(*client).c_str(), static_cast<int>(client->step));
        Fail(*client);
      }
    }
  }

  bool Busy() const {
    if (!restart_.empty()) {
      return true;
    }
    for (const auto& client : clients_) {
      if (client->fd >= 0 && client->step != Step::Idle) {
        return true;
      }
    }
    return false;
  }

  // A session of this client ended; the next one starts, or, in idle mode, the next client.
  void SessionEnded(Client& client) {
    if (options_.mode != Mode::Idle) {
      restart_.push_back(&client);
    } else if (nextIdle_ < clients_.size()) {
      restart_.push_back(clients_[nextIdle_++].get());
    }
  }

  bool MayStart() {
    if (Clock::now() >= deadline_) {
      return false;
    }
    if (options_.mode == Mode::Idle) {
      return true;
    }
    if (options_.sessions > 0 && totals_.started.fetch_add(1) >= options_.sessions) {
      return false;
    }
    if (options_.sessions <= 0) {
      totals_.started.fetch_add(1);
    }
    return true;
  }

  std::string UserName(const Client& client) const {
    if (!options_.user.empty()) {
      return options_.user;
    }
    // Client i owns the accounts i, i + clients, i + 2 * clients, ... below users.
    const int perClient = std::max(1, options_.users / options_.clients);
    const long account =
        options_.firstUser + client.index + (client.round % perClient) * options_.clients;
    char name[64];
    std::snprintf(name, sizeof name, "%s%04ld", options_.userPrefix.c_str(), account);
    return name;
  }

  void StartSession(Client& client) {
    if (!MayStart()) {
      return;
    }
    ++client.round;
    client.in.clear();
    client.scanFrom = 0;
    client.out.clear();
    client.outSent = 0;
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client.fd < 0) {
      totals_.errors.fetch_add(1);
      return;
    }
    const int one = 1;
    ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options_.port));
    ::inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr);
    client.step = Step::Greeting;
    client.sentAt = Clock::now();
    // The handshake starts when the connect has completed (the first EPOLLOUT).
    if (options_.tls == Tls::Implicit) {
      StartTls(client);
      if (client.fd < 0) {
        return;
      }
    }
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      Fail(client);
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.ptr = &client;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, client.fd, &event);
  }

  void StartTls(Client& client) {
    client.ssl = SSL_new(tls_);
    if (client.ssl == nullptr || SSL_set_fd(client.ssl, client.fd) != 1) {
      Fail(client);
      return;
    }
    SSL_set_connect_state(client.ssl);
    client.step = Step::Handshake;
  }

  void ContinueHandshake(Client& client) {
    const int result = SSL_do_handshake(client.ssl);
    if (result != 1) {
      const int error = SSL_get_error(client.ssl, result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        std::fprintf(stderr, "pop3_load: %s: TLS handshake failed: %s\n", UserName(client).c_str(),
                     ERR_reason_error_string(ERR_get_error()));
        ERR_clear_error();
        Fail(client);
      }
      return;
    }
    if (SSL_get0_peer_certificate(client.ssl) == nullptr) {
      std::fprintf(stderr, "pop3_load: %s: no server certificate\n", UserName(client).c_str());
      Fail(client);
      return;
    }
    if (options_.tls == Tls::Stls) {
      if (options_.mode == Mode::Handshake) {
        Completed(client);
      } else {
        BeginLogin(client, {});
      }
      return;
    }
    // The greeting may have come in with the end of the handshake.
    client.step = Step::Greeting;
    Receive(client);
  }

  void CloseSocket(Client& client) {
    SSL_free(client.ssl);
    client.ssl = nullptr;
    if (client.fd >= 0) {
      ::close(client.fd);
      client.fd = -1;
    }
  }

  void Fail(Client& client) {
    totals_.errors.fetch_add(1);
    CloseSocket(client);
    client.step = Step::Done;
    SessionEnded(client);
  }

  void Send(Client& client, Step next, const std::string& command) {
    client.step = next;
    client.out += command;
    client.out += "\r\n";
    client.sentAt = Clock::now();
    totals_.commands.fetch_add(1, std::memory_order_relaxed);
    Flush(client);
  }

  void Flush(Client& client) {
    while (client.fd >= 0 && client.outSent < client.out.size()) {
      const ssize_t n =
          Write(client, client.out.data() + client.outSent, client.out.size() - client.outSent);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          Fail(client);
        }
        return;
      }
      client.outSent += static_cast<size_t>(n);
    }
    if (client.outSent == client.out.size()) {
      client.out.clear();
      client.outSent = 0;
    }
  }

  // send(), or SSL_write with its "try again" as EAGAIN.
  ssize_t Write(Client& client, const char* data, size_t size) {
    if (client.ssl == nullptr) {
      return ::send(client.fd, data, size, MSG_NOSIGNAL);
    }
    const int n = SSL_write(client.ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    return n > 0 ? n : TlsFailure(client, n);
  }

  // recv(), or SSL_read with its "try again" as EAGAIN and a closed session as 0.
  ssize_t Read(Client& client, char* data, size_t size) {
    if (client.ssl == nullptr) {
      return ::recv(client.fd, data, size, 0);
    }
    const int n = SSL_read(client.ssl, data, static_cast<int>(size));
    return n > 0 ? n : TlsFailure(client, n);
  }

  static ssize_t TlsFailure(Client& client, int result) {
    const int error = SSL_get_error(client.ssl, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return -1;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      return 0;
    }
    errno = EPIPE;
    return -1;
  }

  void Receive(Client& client) {
    char buffer[65536];
    bool ended = false;
    for (;;) {
      const ssize_t n = Read(client, buffer, sizeof buffer);
      if (n > 0) {
        totals_.bytes.fetch_add(n, std::memory_order_relaxed);
        client.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    while (client.fd >= 0 && TakeReply(client)) {
    }
    // The peer closed (or the connect failed) before the reply to QUIT.
    if (ended && client.fd >= 0) {
      Fail(client);
    }
  }

  static bool IsMultiLine(Step step) {
    return step == Step::List || step == Step::Uidl || step == Step::Retr;
  }

  // Handles one complete reply at the start of the input; false when none is complete yet.
  bool TakeReply(Client& client) {
    const size_t lineEnd = client.in.find("\r\n");
    if (lineEnd == std::string::npos || client.step == Step::Done || client.step == Step::Idle) {
      return false;
    }
    size_t replyEnd = lineEnd + 2;
    // A SASL challenge is "+ " and its data, or a lone "+".
    const bool ok =
        client.in.compare(0, 3, "+OK") == 0 || (client.step == Step::Auth && client.in[0] == '+');
    if (ok && IsMultiLine(client.step)) {
      const size_t from = std::max(lineEnd, client.scanFrom);
      const size_t end = client.in.find("\r\n.\r\n", from);
      if (end == std::string::npos) {
        client.scanFrom = client.in.size() >= 4 ? client.in.size() - 4 : 0;
        return false;
      }
      replyEnd = end + 5;
    }
    const std::string first = client.in.substr(0, lineEnd);
    client.in.erase(0, replyEnd);
    client.scanFrom = 0;
    latencies_.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - client.sentAt)
            .count()));
    if (!ok) {
      std::fprintf(stderr, "pop3_load: %s -> %s\n", UserName(client).c_str(), first.c_str());
      Fail(client);
      return false;
    }
    Advance(client, first);
    return true;
  }

  // The password's iterated hash for salt, kept per salt as a client that logs in often
  // keeps it, so that the load measures the server's work rather than the client's.
  std::string SaltedPassword(const std::string& salt, int iterations) {
    std::string& salted = saltedPasswords_[salt + ":" + std::to_string(iterations)];
    if (salted.empty()) {
      unsigned char bytes[32];
      PKCS5_PBKDF2_HMAC(options_.password.data(), static_cast<int>(options_.password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), 32, bytes);
      salted.assign(reinterpret_cast<char*>(bytes), 32);
    }
    return salted;
  }

  // The first line of AUTH, or the answer to a challenge.
  void Authenticate(Client& client, const std::string& reply) {
    const std::string user = UserName(client);
    const int round = client.authRound++;
    if (round == 0) {
      switch (options_.auth) {
        case Auth::CramMd5:
          Send(client, Step::Auth, "AUTH CRAM-MD5");
          return;
        case Auth::Plain:
          Send(client, Step::Auth,
               "AUTH PLAIN " + Base64(std::string(1, '\0') + user + '\0' + options_.password));
          return;
        default:
          Send(client, Step::Auth, "AUTH SCRAM-SHA-256");
          return;
      }
    }
    const std::string challenge = UnBase64(reply.size() > 2 ? reply.substr(2) : std::string());
    if (options_.auth == Auth::CramMd5) {
      const std::string digest = Hmac(EVP_md5(), options_.password, challenge);
      char hex[33];
      for (size_t i = 0; i < 16; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>(digest[i]));
      }
      Send(client, Step::Auth, Base64(user + " " + hex));
    } else if (round == 1) {
      unsigned char random[12];
      RAND_bytes(random, sizeof random);
      client.scramFirstBare =
          "n=" + user + ",r=" + Base64(std::string(reinterpret_cast<char*>(random), 12));
      Send(client, Step::Auth, Base64("n,," + client.scramFirstBare));
    } else if (round == 2) {
      const std::string saltedText =
          SaltedPassword(UnBase64(ScramAttribute(challenge, 's')),
                         std::atoi(ScramAttribute(challenge, 'i').c_str()));
      const std::string withoutProof = "c=biws,r=" + ScramAttribute(challenge, 'r');
      const std::string authMessage = client.scramFirstBare + "," + challenge + "," + withoutProof;
      const std::string clientKey = Hmac(EVP_sha256(), saltedText, "Client Key");
      unsigned char stored[32];
      SHA256(reinterpret_cast<const unsigned char*>(clientKey.data()), clientKey.size(), stored);
      std::string proof =
          Hmac(EVP_sha256(), std::string(reinterpret_cast<char*>(stored), 32), authMessage);
      for (size_t i = 0; i < proof.size(); ++i) {
        proof[i] = static_cast<char>(proof[i] ^ clientKey[i]);
      }
      Send(client, Step::Auth, Base64(withoutProof + ",p=" + Base64(proof)));
    } else {
      Send(client, Step::Auth, "");
    }
  }

  void Advance(Client& client, const std::string& reply) {
    switch (client.step) {
      case Step::Greeting:
        if (options_.tls == Tls::Stls) {
          Send(client, Step::Stls, "STLS");
        } else if (options_.mode == Mode::Handshake) {
          Completed(client);
        } else if (options_.mode == Mode::Idle && !options_.idleLogin) {
          BecomeIdle(client);
        } else {
          BeginLogin(client, reply);
        }
        break;
      case Step::Stls:
        StartTls(client);
        if (client.fd >= 0) {
          ContinueHandshake(client);
        }
        break;
      case Step::Auth:
        if (reply.rfind("+OK", 0) != 0) {
          Authenticate(client, reply);
        } else {
          LoggedIn(client);
        }
        break;
      case Step::User:
        Send(client, Step::Pass, "PASS " + options_.password);
        break;
      case Step::Pass:
        LoggedIn(client);
        break;
      case Step::Stat:
        client.messages = std::atoi(reply.c_str() + 3);
        client.nextMessage = 1;
        if (options_.mode == Mode::Idle) {
          BecomeIdle(client);
        } else if (options_.mode == Mode::Retr) {
          RetrNext(client);
        } else {
          Send(client, Step::List, "LIST");
        }
        break;
      case Step::List:
        Send(client, Step::Uidl, "UIDL");
        break;
      case Step::Uidl:
      case Step::Retr:
        RetrNext(client);
        break;
      case Step::Noop:
        totals_.alive.fetch_add(1);
        Send(client, Step::Quit, "QUIT");
        break;
      case Step::Quit:
        Completed(client);
        break;
      default:
        break;
    }
  }

  void BecomeIdle(Client& client) {
    client.step = Step::Idle;
    totals_.established.fetch_add(1);
    SessionEnded(client);
  }

  void BeginLogin(Client& client, const std::string& greeting) {
    client.authRound = 0;
    if (options_.auth != Auth::User) {
      Authenticate(client, greeting);
    } else {
      Send(client, Step::User, "USER " + UserName(client));
    }
  }

  void Completed(Client& client) {
    client.step = Step::Done;
    totals_.completed.fetch_add(1);
    CloseSocket(client);
    if (options_.mode != Mode::Idle) {
      restart_.push_back(&client);
    }
  }

  void LoggedIn(Client& client) {
    if (options_.mode == Mode::Login) {
      Send(client, Step::Quit, "QUIT");
    } else {
      Send(client, Step::Stat, "STAT");
    }
  }

  void RetrNext(Client& client) {
    if (client.nextMessage <= client.messages) {
      Send(client, Step::Retr, "RETR " + std::to_string(client.nextMessage++));
    } else {
      Send(client, Step::Quit, "QUIT");
    }
  }

  const Options& options_;
  Totals& totals_;
  int epoll_;
  SSL_CTX* tls_ = nullptr;
  Clock::time_point deadline_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<Client*> restart_;
  // One thread's SCRAM salted passwords by salt and iteration count.
  std::unordered_map<std::string, std::string> saltedPasswords_;
  size_t nextIdle_ = 0;
  std::vector<uint32_t> latencies_;
};

double Percentile(std::vector<uint32_t>& values, double p) {
  if (values.empty()) {
    return 0;
  }
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // A server that resets a TLS session must not end the run by the signal of a write.
  std::signal(SIGPIPE, SIG_IGN);
  Totals totals;
  std::vector<std::unique_ptr<LoadThread>> loads;
  for (int t = 0; t < options.threads; ++t) {
    std::vector<int> indexes;
    for (int c = t; c < options.clients; c += options.threads) {
      indexes.push_back(c);
    }
    loads.push_back(std::make_unique<LoadThread>(options, totals, std::move(indexes)));
  }
  auto runAll = [&](auto body) {
    std::vector<std::thread> threads;
    for (auto& load : loads) {
      threads.emplace_back([&load, &body] { body(*load); });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  };

  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
  runAll([&](LoadThread& load) { load.Run(deadline); });
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  if (options.mode == Mode::Idle) {
    std::printf("READY established=%d errors=%ld\n", totals.established.load(),
                totals.errors.load());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(options.hold * 1000)));
    const auto checkDeadline = Clock::now() + std::chrono::seconds(60);
    runAll([&](LoadThread& load) { load.CheckIdle(checkDeadline); });
  }

  std::vector<uint32_t> latencies;
  for (auto& load : loads) {
    latencies.insert(latencies.end(), load->Latencies().begin(), load->Latencies().end());
  }
  const double p50 = Percentile(latencies, 0.50);
  const double p99 = Percentile(latencies, 0.99);
  std::printf(
      "sessions=%ld seconds=%.3f sessions_per_s=%.1f commands=%ld errors=%ld "
      "mb=%.1f mb_per_s=%.1f p50_us=%.0f p99_us=%.0f established=%d alive=%d\n",
      totals.completed.load(), elapsed, totals.completed.load() / elapsed, totals.commands.load(),
      totals.errors.load(), totals.bytes.load() / 1e6, totals.bytes.load() / 1e6 / elapsed, p50,
      p99, totals.established.load(), totals.alive.load());
  return totals.errors.load() == 0 ? 0 : 1;
}
