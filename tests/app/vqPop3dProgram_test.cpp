// The console program as a service manager runs it: its readiness and stop notices, its exit
// status and its log, on loopback ports.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/vqTestSupport.h"

extern char** environ;

namespace {

// A loopback listening socket on a port of the system's choice; with listen false, only the
// port is kept for the program to take.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listen) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    if (listen) {
      EXPECT_EQ(::listen(fd_, 1), 0);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  std::string Text() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The notices the program sends to $NOTIFY_SOCKET, a datagram socket in a temporary folder.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path)
      : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }
  // The next notice, or empty after waitMs without one.
  std::string Next(int waitMs = 10000) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) != 1) {
      return std::string();
    }
    char text[4096];
    const ssize_t size = ::recv(fd_, text, sizeof text, 0);
    return size > 0 ? std::string(text, static_cast<size_t>(size)) : std::string();
  }

 private:
  std::string path_;
  int fd_;
};

// A POP3 client on a loopback port that reads whole lines, each within 10 s.
class LineClient {
 public:
  explicit LineClient(const std::string& port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~LineClient() { ::close(fd_); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void Send(const std::string& text) {
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // The next line without its line end; empty at the end of the stream or after 10 s.
  std::string Line() {
    for (;;) {
      const size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      pollfd ready{fd_, POLLIN, 0};
      char data[65536];
      const ssize_t size = ::poll(&ready, 1, 10000) == 1 ? ::recv(fd_, data, sizeof data, 0) : 0;
      if (size <= 0) {
        return std::string();
      }
      buffer_.append(data, static_cast<size_t>(size));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

uint64_t MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// The program with args, its standard output and error in files of dir, NOTIFY_SOCKET as
// given (empty: not set).
class Program {
 public:
  Program(const TvqTempDir& dir, const std::vector<std::string>& args,
          const std::string& notifySocket)
      : out_(dir.Path() + "out.txt"), err_(dir.Path() + "err.txt") {
    std::vector<std::string> words{QK_POP3D_BINARY, "--root", dir.Path() + "mail", "--bind",
                                   "127.0.0.1"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, "NOTIFY_SOCKET=", 14) != 0) {
        variables.emplace_back(*variable);
      }
    }
    if (!notifySocket.empty()) {
      variables.push_back("NOTIFY_SOCKET=" + notifySocket);
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Signal(int signal) { ::kill(pid_, signal); }
  // The exit status, or -1 when it did not exit by itself (a signal ended it).
  int Wait() {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The exit status once it exits within timeoutMs; -1 when it has not (it is killed as the
  // object goes) or a signal ended it.
  int WaitFor(int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }
  std::string Out() const { return ReadFileBytes(out_); }
  std::string Err() const { return ReadFileBytes(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
};

}  // namespace

TEST(Pop3dProgram, TellsTheServiceManagerWhenReadyReloadingAndStopping) {
  TvqTempDir dir;
  NotifySocket notify(dir.Path() + "notify");
  LoopbackPort port(false);
  Program program(dir, {"--port", port.Text()}, notify.Path());
  ASSERT_EQ(notify.Next(), "READY=1") << program.Err();

  // A reload tells its start with the monotonic clock's time, which systemd 253 and later
  // needs to tell it from earlier ones, and its end as readiness again.
  const uint64_t before = MonotonicMicroseconds();
  program.Signal(SIGHUP);
  const std::string reloading = notify.Next();
  const uint64_t after = MonotonicMicroseconds();
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(reloading.substr(0, prefix.size()), prefix);
  const uint64_t usec = std::strtoull(reloading.c_str() + prefix.size(), nullptr, 10);
  EXPECT_GE(usec, before);
  EXPECT_LE(usec, after);
  EXPECT_EQ(notify.Next(), "READY=1");

  program.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(program.Wait(), 0);
  const std::string out = program.Out();
  EXPECT_NE(out.find("Reload: "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Stop Server\n")) << out;
}

// A further listener whose port another program holds ends the start: what started stops as
// at any stop, its end in the log, and the service manager is never told it is ready.
TEST(Pop3dProgram, AStartThatFailsStopsWhatStartedAndSaysSo) {
  TvqTempDir dir;
  NotifySocket notify(dir.Path() + "notify");
  LoopbackPort free(false);
  LoopbackPort taken(true);
  Program program(dir, {"--port", free.Text(), "--listen", taken.Text() + ":implicit"},
                  notify.Path());
  EXPECT_EQ(program.Wait(), 1);
  EXPECT_NE(program.Err().find("cannot start the server on port " + taken.Text()),
            std::string::npos)
      << program.Err();
  const std::string out = program.Out();
  EXPECT_NE(out.find("Start Server"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Stop Server\n")) << out;
  EXPECT_EQ(notify.Next(0), "");
}

// A mail root others may write is a settings error: the program ends before it serves.
TEST(Pop3dProgram, RefusesAMailRootOthersMayWrite) {
  TvqTempDir dir;
  const std::string root = dir.Path() + "open";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  NotifySocket notify(dir.Path() + "notify");
  LoopbackPort port(false);
  Program program(dir, {"--port", port.Text(), "--root", root}, notify.Path());
  EXPECT_EQ(program.WaitFor(10000), 2);
  EXPECT_EQ(program.Err(), "quorel-pop3d: mail root " + root +
                               " may be written by others than its owner and group; run: chmod "
                               "o-w " +
                               root + "\nTry 'quorel-pop3d --help'.\n");
  EXPECT_EQ(notify.Next(0), "");
}

// A stop while a QUIT deletes a maildrop's messages lets the deletion end and its reply go
// out; the program then exits as at any stop, well within a service manager's 90 s.
TEST(Pop3dProgram, AStopDuringAQuitUpdateFinishesItAndAnswersTheClient) {
  constexpr int kMessages = 3000;
  TvqTempDir dir;
  const std::string maildrop = dir.Path() + "mail/QuorelTester/";
  ASSERT_EQ(::mkdir((dir.Path() + "mail").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(maildrop.c_str(), 0700), 0);
  for (int i = 0; i < kMessages; ++i) {
    WriteFileBytes(maildrop + std::to_string(i) + ".MSG", "Subject: x\r\n\r\nbody\r\n");
  }
  NotifySocket notify(dir.Path() + "notify");
  LoopbackPort port(false);
  Program program(dir, {"--port", port.Text()}, notify.Path());
  ASSERT_EQ(notify.Next(), "READY=1") << program.Err();

  LineClient client(port.Text());
  ASSERT_EQ(client.Line().substr(0, 3), "+OK");
  client.Send("USER QuorelTester\r\nPASS mossbankhill\r\n");
  ASSERT_EQ(client.Line().substr(0, 3), "+OK");
  ASSERT_EQ(client.Line().substr(0, 3), "+OK");
  std::string deletes;
  for (int i = 1; i <= kMessages; ++i) {
    deletes += "DELE " + std::to_string(i) + "\r\n";
  }
  client.Send(deletes);
  for (int i = 1; i <= kMessages; ++i) {
    ASSERT_EQ(client.Line().substr(0, 3), "+OK") << i;
  }
  client.Send("QUIT\r\n");
  // Once the server has the QUIT: a session that ends before it has not asked for the update.
  for (int wait = 0; wait < 10000 && program.Out().find("Command: QUIT") == std::string::npos;
       ++wait) {
    ::usleep(1000);
  }
  program.Signal(SIGTERM);
  EXPECT_EQ(client.Line().substr(0, 3), "+OK");
  EXPECT_EQ(program.Wait(), 0);
  int left = 0;
  for (int i = 0; i < kMessages; ++i) {
    left += ::access((maildrop + std::to_string(i) + ".MSG").c_str(), F_OK) == 0 ? 1 : 0;
  }
  EXPECT_EQ(left, 0);
}
