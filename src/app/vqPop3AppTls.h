#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/vqPop3AppSettings.h"
#include "cert/vqCertificate.h"
#include "cert/vqCertificateKey.h"
#include "cert/vqCertificateStore.h"
#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"

#include "app/vqPop3AppLog.h"
#include "pop3/vqPop3FileHandler.h"
#include "pop3/vqPop3Server.h"

class TvqServerGuard;

// The certificate the console server presents: the operator's files when the settings name
// them, else a self-signed certificate made at the first handshake and kept in stateFolder
// with the name of its key's container (key containers persist), so that a restarted server
// presents the same certificate; one that has expired, or whose validity starts ahead of the
// clock (the clock was set back), is renewed with the same key. Supply runs on the workers of
// several handshakes at once: one of them makes the certificate, the others wait for it.
class TvqPop3AppCertificate {
 public:
  // stateFolder empty: beside the key containers.
  explicit TvqPop3AppCertificate(const TvqPop3AppSettings& settings,
                                 std::string stateFolder = std::string());

  // Reads the operator's files, if any; raises EvqCryptError naming the file and the reason,
  // and then keeps the certificate it had. Run again (SIGHUP) it makes later handshakes
  // present what the files hold now; the certificates it replaces stay alive, as handshakes
  // under way may still use them.
  void Load();
  bool HasFiles() const { return !settings_.CertFile.empty(); }
  // The contact address in the subject of the self-signed certificates made from now on
  // (default postmaster@localhost); one already made is kept.
  void SetContactEmail(const std::string& email);
  // The certificate for a handshake, and its chain in extra; the certificates stay this
  // object's. Raises EvqCryptError when a self-signed certificate cannot be made.
  void Supply(TvqCertificate*& certificate, TvqCertificateList& extra);
  // Hands every TLS handshake of server to Supply.
  void Attach(TvqPop3Server& server);
  // How long after a failed try at the self-signed certificate Supply raises that error again
  // rather than trying anew (default 10 s).
  void SetRetryPause(std::chrono::steady_clock::duration pause);

 private:
  void LoadOrCreateSelfSigned() VQ_REQUIRES(lock_);
  void CreateSelfSigned(const std::string& container) VQ_REQUIRES(lock_);

  const TvqPop3AppSettings settings_;
  const std::string stateFolder_;
  TvqCriticalSection lock_;
  TvqOperatorCertificate operator_ VQ_GUARDED_BY(lock_);
  // Replaced by a reload: one pair per reload the operator asks for, kept to the end.
  std::vector<TvqOperatorCertificate> retired_ VQ_GUARDED_BY(lock_);
  TvqCertificateStore store_ VQ_GUARDED_BY(lock_){nullptr};
  std::unique_ptr<TvqCertificate> selfSigned_ VQ_GUARDED_BY(lock_);
  std::string contactEmail_ VQ_GUARDED_BY(lock_) = "postmaster@localhost";
  // The last failed try at the self-signed certificate, and when it was made.
  std::exception_ptr failure_ VQ_GUARDED_BY(lock_);
  std::chrono::steady_clock::time_point failedAt_ VQ_GUARDED_BY(lock_);
  std::chrono::steady_clock::duration retryPause_ VQ_GUARDED_BY(lock_) = std::chrono::seconds(10);
};

// A further listener of the console program: a server of its own on one port and TLS mode,
// with the settings, accounts, certificate and guard of the main server and the main
// server's maildrop locks, logging to the same sink. Made and destroyed while the main
// server is stopped; it stops its own server first.
class TvqPop3AppListener {
 public:
  TvqPop3AppListener(TvqPop3Server& main, const TvqAppListener& listener,
                     const TvqPop3AppSettings& settings, const std::vector<TvqAppAccount>& accounts,
                     TvqPop3AppCertificate& certificate, TvqServerGuard& guard, TvqLogSink sink);
  ~TvqPop3AppListener();
  TvqPop3AppListener(const TvqPop3AppListener&) = delete;
  TvqPop3AppListener& operator=(const TvqPop3AppListener&) = delete;

  TvqPop3Server& Server() { return server_; }
  TvqPop3ServerLog& Log() { return log_; }

 private:
  TvqPop3Server server_{nullptr};
  TvqPop3FileHandler handler_{nullptr};
  TvqPop3ServerLog log_;
};
