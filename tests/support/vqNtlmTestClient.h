#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vqtest {

// An OpenSSL configuration with the legacy provider, whose MD4 the client's hashing needs.
class LegacyOpenSslConfig {
 public:
  LegacyOpenSslConfig() {
    char name[] = "/tmp/vqNtlmTestSslXXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
      return;
    }
    path_ = name;
    const std::string text =
        "openssl_conf = init\n[init]\nproviders = providers\n[providers]\ndefault = on\n"
        "legacy = on\n[on]\nactivate = 1\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ~LegacyOpenSslConfig() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  LegacyOpenSslConfig(const LegacyOpenSslConfig&) = delete;
  LegacyOpenSslConfig& operator=(const LegacyOpenSslConfig&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The NTLM client of the python3-ntlm-auth package in a child process: it prints its
// NEGOTIATE message, reads the CHALLENGE and prints its AUTHENTICATE message, all as Base64
// lines. Its exit code is kNtlmClientMissing when the package is not there.
inline constexpr int kNtlmClientMissing = 77;

class NtlmClientProcess {
 public:
  // user, password, domain, and the client's compatibility level (3: NTLMv2 only; 1: NTLMv1
  // with extended session security).
  explicit NtlmClientProcess(const std::vector<std::string>& args) {
    static const char* const kScript = R"(
import base64, sys
try:
    from ntlm_auth.ntlm import NtlmContext
except ImportError:
    sys.exit(77)
user, password, domain, compatibility = sys.argv[1:5]
context = NtlmContext(user, password, domain=domain, workstation='CLIENT',
                      ntlm_compatibility=int(compatibility))
print(base64.b64encode(context.step()).decode(), flush=True)
challenge = base64.b64decode(sys.stdin.readline())
print(base64.b64encode(context.step(challenge)).decode(), flush=True)
)";
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
      return;
    }
    static const LegacyOpenSslConfig config;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("OPENSSL_CONF", config.Path().c_str(), 1);
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      std::vector<const char*> argv = {"/usr/bin/python3", "-c", kScript};
      for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
      }
      argv.push_back(nullptr);
      ::execv(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(kNtlmClientMissing);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = ::fdopen(fromChild[0], "r");
    out_ = ::fdopen(toChild[1], "w");
  }
  ~NtlmClientProcess() {
    if (out_) {
      std::fclose(out_);
    }
    if (in_) {
      std::fclose(in_);
    }
    Wait();
  }
  NtlmClientProcess(const NtlmClientProcess&) = delete;
  NtlmClientProcess& operator=(const NtlmClientProcess&) = delete;

  // The client's next message as one Base64 line without its line end; empty when none came.
  std::string ReadLine() {
    char line[8192];
    if (!in_ || !std::fgets(line, sizeof line, in_)) {
      return {};
    }
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    return text;
  }
  // Hands the client the server's message, Base64.
  void WriteLine(const std::string& base64) {
    const std::string text = base64 + "\n";
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
  }
  // True, with the client ended, when the first message did not come because the package
  // is missing.
  bool Missing(const std::string& firstLine) {
    return firstLine.empty() && Wait() == kNtlmClientMissing;
  }
  int Wait() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  int exit_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace vqtest
