#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "server/vqTcpServerTestSupport.h"
#include "support/vqTlsTestClient.h"

namespace vqtest {

// A POP3 client for tests: line and multi-line replies over a blocking loopback socket,
// every wait bounded by kWaitMs.
class Pop3Client {
 public:
  bool Connect(int32_t port) { return socket_.Connect(port); }
  bool Send(const std::string& bytes) { return tls_ ? tls_->Send(bytes) : socket_.Send(bytes); }
  TestClient& Socket() { return socket_; }

  // From here on the session runs over TLS, the server checked against trusted. Reply bytes
  // that came before the handshake are dropped: they were sent in the clear.
  bool StartTls(X509* trusted) {
    buffer_.clear();
    tls_ = std::make_unique<tlstest::TlsTestClient>(socket_.Handle(), trusted);
    return tls_->Connect();
  }
  tlstest::TlsTestClient* Tls() { return tls_.get(); }
  // The reply bytes received and not yet read.
  const std::string& Buffered() const { return buffer_; }

  // The next reply line without its CR LF; empty when none came (closed or timed out).
  std::string ReadLine() {
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (!Fill()) {
        return {};
      }
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return line;
  }

  // Sends a command and returns its one-line reply.
  std::string Command(const std::string& line) {
    Send(line + "\r\n");
    return ReadLine();
  }

  // The body of a multi-line reply up to its "." line, as the bytes on the wire (dot-stuffed,
  // CR LF after each line); the first line goes to *first.
  std::string ReadMultiLine(std::string* first) {
    *first = ReadLine();
    std::string body;
    for (;;) {
      std::string line = ReadLine();
      if (line == "." || (line.empty() && closed_)) {
        return body;
      }
      body += line + "\r\n";
    }
  }

  // The lines of a multi-line reply after its first line, dot-stuffing undone.
  std::vector<std::string> MultiLine(const std::string& command, std::string* first) {
    Send(command + "\r\n");
    std::vector<std::string> lines;
    *first = ReadLine();
    for (;;) {
      std::string line = ReadLine();
      if (line == "." || (line.empty() && closed_)) {
        return lines;
      }
      lines.push_back(line.rfind("..", 0) == 0 ? line.substr(1) : line);
    }
  }

  // True when the server closes the connection within the wait (reading what is left).
  bool WaitClosed() {
    while (Fill()) {
    }
    return closed_;
  }

 private:
  // Appends what arrives next; false when the peer closed or nothing came in time.
  bool Fill() {
    if (tls_) {
      std::string text = tls_->ReceiveSome();
      if (text.empty()) {
        closed_ = true;
        return false;
      }
      buffer_ += text;
      return true;
    }
    pollfd p{socket_.Handle(), POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) {
      return false;
    }
    char chunk[65536];
    const ssize_t n = ::recv(socket_.Handle(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  TestClient socket_;
  std::unique_ptr<tlstest::TlsTestClient> tls_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace vqtest
