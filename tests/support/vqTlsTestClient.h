#pragma once

// A real TLS client over a connected blocking socket, verifying the server against a trust
// anchor the test gives: the peer a mail client would be.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <csignal>

#include <sys/time.h>

#include <algorithm>
#include <string>

namespace tlstest {

class TlsTestClient {
 public:
  // fd stays the caller's; trusted null: the server's certificate is not checked.
  TlsTestClient(int fd, X509* trusted, X509* ownCertificate = nullptr, EVP_PKEY* ownKey = nullptr)
      : context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    if (trusted != nullptr) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(context_), trusted);
      SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    }
    if (ownCertificate != nullptr) {
      SSL_CTX_use_certificate(context_, ownCertificate);
      SSL_CTX_use_PrivateKey(context_, ownKey);
    }
    // A server that closed makes writes fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    // A server that stalls fails the test instead of hanging it.
    const timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd);
    static char host[] = "localhost";
    SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host);
    SSL_set1_host(ssl_, "localhost");
  }
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;
  ~TlsTestClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }

  void SetMaxVersion(int version) { SSL_set_max_proto_version(ssl_, version); }

  // The handshake; false with the reason in Error.
  bool Connect() {
    if (SSL_connect(ssl_) == 1) {
      return true;
    }
    error_ = ERR_reason_error_string(ERR_peek_last_error()) != nullptr
                 ? ERR_reason_error_string(ERR_get_error())
                 : "handshake failed";
    ERR_clear_error();
    return false;
  }

  bool Send(const std::string& text) {
    return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
           static_cast<int>(text.size());
  }

  // Reads until count bytes came or the session ended.
  std::string Receive(size_t count) {
    std::string text;
    char buffer[16384];
    while (text.size() < count) {
      const int n =
          SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, count - text.size())));
      if (n <= 0) {
        ended_ = true;
        ERR_clear_error();
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  // What one read gives; empty when the session ended.
  std::string ReceiveSome() {
    char buffer[16384];
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) {
      ended_ = true;
      ERR_clear_error();
      return std::string();
    }
    return std::string(buffer, static_cast<size_t>(n));
  }

  bool Ended() const { return ended_; }
  const std::string& Error() const { return error_; }
  SSL* Ssl() { return ssl_; }

 private:
  SSL_CTX* context_;
  SSL* ssl_;
  std::string error_;
  bool ended_ = false;
};

}  // namespace tlstest
