// A huge maildrop through the file handler, bounded in files and time.
//
//   pop3_maildrop --dir D [--messages N] [--marked M] [--size B] [--keep]
//
// Writes N message files of B bytes under D/root/big/ (D on tmpfs measures the server, not a
// disk), logs in to them and prints one line of "key=value" pairs: the login's time and the
// heap it took per message, STAT, LIST and UIDL read whole, the first M messages marked by
// pipelined DELE, and the QUIT that deletes them. While that QUIT runs, a second session (on
// a maildrop of its own) sends NOOP after NOOP and a third tries to log in to the big one:
// the slowest NOOP, the NOOPs answered and that login's reply show whether the update holds
// up other clients and how it keeps the maildrop meanwhile. The files are removed at the end
// unless --keep is given.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "pop3/vqPop3FileHandler.h"
#include "pop3/vqPop3Server.h"
#include "vqBenchPorts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 120000;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

// Bytes the allocator has handed out: the listing's own cost, apart from pages it keeps.
int64_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Fail("connect");
    }
    Line();
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        Fail("send");
      }
      done += static_cast<size_t>(n);
    }
  }
  // The next line without CR LF; empty when the server closed or said nothing in time.
  std::string Line() {
    size_t end;
    while ((end = buffer_.find("\r\n", scanned_)) == std::string::npos) {
      scanned_ = buffer_.size() > 0 ? buffer_.size() - 1 : 0;
      if (!Fill()) {
        return {};
      }
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    scanned_ = 0;
    return line;
  }
  std::string Command(const std::string& line) {
    Send(line + "\r\n");
    return Line();
  }
  // Reads a multi-line reply to its end; the number of lines after the first.
  long MultiLine(const std::string& command, std::string* first) {
    Send(command + "\r\n");
    *first = Line();
    long lines = 0;
    for (std::string line = Line(); line != "."; line = Line()) {
      if (line.empty()) {
        Fail("listing cut short");
      }
      ++lines;
    }
    return lines;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) {
      return false;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  size_t scanned_ = 0;
};

std::string Login(Client& client, const std::string& user) {
  client.Command("USER " + user);
  return client.Command("PASS pw");
}

void WriteFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    Fail("write " + path);
  }
  ::close(fd);
}

long CountFiles(const std::string& folder) {
  long count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    count += entry.path().extension() == ".msg" ? 1 : 0;
  }
  return count;
}

int Run(int argc, char** argv) {
  std::string dir;
  long messages = 100000;
  long marked = -1;
  size_t size = 0;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--dir") {
      dir = value, ++i;
    } else if (arg == "--messages") {
      messages = std::atol(value), ++i;
    } else if (arg == "--marked") {
      marked = std::atol(value), ++i;
    } else if (arg == "--size") {
      size = static_cast<size_t>(std::atol(value)), ++i;
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: pop3_maildrop --dir D [--messages N] [--marked M] [--size B]"
                   " [--keep]\n");
      return 2;
    }
  }
  if (dir.empty() || messages < 1 || messages > 2000000) {
    std::fprintf(stderr, "--dir is needed and --messages is 1 to 2000000\n");
    return 2;
  }
  marked = marked < 0 || marked > messages ? messages : marked;
  const std::string root = dir + "/root/";
  const std::string big = root + "big/";
  std::filesystem::create_directories(big);
  std::filesystem::create_directories(root + "other");
  WriteFile(root + "other/1.msg", "Subject: other\r\n\r\nx\r\n");
  const std::string text = std::string(size, 'x');
  auto started = Clock::now();
  for (long i = 0; i < messages; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08ld.msg", i);
    WriteFile(big + name, text);
  }
  const double writeSeconds = Seconds(Clock::now() - started);

  TvqPop3Server server(nullptr);
  TvqPop3FileHandler handler(nullptr);
  server.AfterConstruction();
  server.SetLocalBinding("127.0.0.1");
  server.OnAuthenticate = [](TvqObject*, TvqPop3CommandConnection*, TvqMailUserAccountItem*&,
                             const std::string&, bool& isAuthorized, bool& handled) {
    isAuthorized = true;
    handled = true;
  };
  handler.SetServer(&server);
  handler.SetMailBoxDir(root);
  server.SetPort(FreeLoopbackPort());
  server.Start();
  const int port = server.Port();

  ::malloc_trim(0);
  const int64_t heapBefore = HeapInUse();
  Client client(port);
  started = Clock::now();
  const std::string passReply = Login(client, "big");
  const double passSeconds = Seconds(Clock::now() - started);
  const int64_t heapListed = HeapInUse() - heapBefore;

  started = Clock::now();
  const std::string statReply = client.Command("STAT");
  const double statSeconds = Seconds(Clock::now() - started);
  std::string first;
  started = Clock::now();
  const long listLines = client.MultiLine("LIST", &first);
  const double listSeconds = Seconds(Clock::now() - started);
  started = Clock::now();
  const long uidlLines = client.MultiLine("UIDL", &first);
  const double uidlSeconds = Seconds(Clock::now() - started);

  // DELE in pipelined runs, each run's replies read before the next is sent.
  started = Clock::now();
  constexpr long kRun = 1000;
  for (long from = 1; from <= marked; from += kRun) {
    std::string run;
    const long to = std::min(marked, from + kRun - 1);
    for (long n = from; n <= to; ++n) {
      run += "DELE " + std::to_string(n) + "\r\n";
    }
    client.Send(run);
    for (long n = from; n <= to; ++n) {
      if (client.Line().rfind("+OK", 0) != 0) {
        Fail("DELE " + std::to_string(n));
      }
    }
  }
  const double deleSeconds = Seconds(Clock::now() - started);

  Client other(port);
  Login(other, "other");
  std::atomic<bool> quitDone{false};
  double slowestNoop = 0;
  long noops = 0;
  std::string sameDropReply;
  // From the QUIT sent to the reply of the login to the same maildrop.
  double sameDropSeconds = 0;
  // The update begins once QUIT has arrived; the observer starts after it is sent.
  started = Clock::now();
  client.Send("QUIT\r\n");
  // Read by this thread once the observer has ended.
  std::string observerError;
  std::thread observer([&] {
    try {
      bool triedSameDrop = false;
      while (!quitDone.load()) {
        const auto sent = Clock::now();
        if (other.Command("NOOP") != "+OK") {
          Fail("NOOP");
        }
        slowestNoop = std::max(slowestNoop, Seconds(Clock::now() - sent));
        ++noops;
        if (!triedSameDrop) {
          triedSameDrop = true;
          Client again(port);
          sameDropReply = Login(again, "big");
          sameDropSeconds = Seconds(Clock::now() - started);
        }
      }
    } catch (const std::exception& e) {
      observerError = e.what();
    }
  });
  const std::string quitReply = client.Line();
  const double quitSeconds = Seconds(Clock::now() - started);
  quitDone.store(true);
  observer.join();
  if (!observerError.empty()) {
    Fail("other client: " + observerError);
  }
  const long left = CountFiles(big);
  server.Stop();
  ::malloc_trim(0);
  const int64_t heapAfter = HeapInUse() - heapBefore;

  std::printf(
      "messages=%ld size=%zu marked=%ld write_s=%.2f pass_s=%.3f pass_reply=\"%s\" "
      "heap_per_message=%.0f stat_s=%.4f stat_reply=\"%s\" list_s=%.3f list_lines=%ld "
      "uidl_s=%.3f uidl_lines=%ld dele_s=%.3f quit_s=%.3f quit_reply=\"%s\" left=%ld "
      "noops_during_quit=%ld slowest_noop_s=%.4f same_drop_reply=\"%s\" same_drop_s=%.4f "
      "heap_after_stop=%lld\n",
      messages, size, marked, writeSeconds, passSeconds, passReply.c_str(),
      static_cast<double>(heapListed) / static_cast<double>(messages), statSeconds,
      statReply.c_str(), listSeconds, listLines, uidlSeconds, uidlLines, deleSeconds, quitSeconds,
      quitReply.c_str(), left, noops, slowestNoop, sameDropReply.c_str(), sameDropSeconds,
      static_cast<long long>(heapAfter));
  if (!keep) {
    std::filesystem::remove_all(root);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pop3_maildrop: %s\n", e.what());
    return 1;
  }
}
