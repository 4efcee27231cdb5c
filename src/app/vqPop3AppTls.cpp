#include "app/vqPop3AppTls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/vqPop3AppGuard.h"
#include "app/vqPop3AppServer.h"
#include "platform/cryptoapi/vqCryptoKeyContainer.h"
#include "platform/cryptoapi/vqCryptoKeys.h"
#include "pop3/vqPop3Server.h"
#include "util/vqCryptAPI.h"
#include "util/vqUtils.h"

namespace {

constexpr const char* kCertificateFile = "self-signed.der";
constexpr const char* kContainerFile = "self-signed.container";
constexpr off_t kMaxStateFile = 64 * 1024;
constexpr int32_t kErrStateFile = -1;
// The subject of the made certificate, before its contact address.
constexpr const char* kSubjectPrefix = "CN=QuorelTester,O=QuorelWorks,E=";

TvqDateTime LocalNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ticks = std::chrono::duration_cast<std::chrono::microseconds>(since).count() * 10;
  // 100-nanosecond ticks from 1601 to 1970.
  return FileTimeToLocalDateTime(ticks + 116444736000000000LL);
}

// Whether clients take certificate as valid now. A start less than kStartSlack ahead is one
// just made, whose start the certificate holds rounded to the second; a start further ahead
// is one made while the clock was ahead and then set back, which clients would refuse as not
// yet valid until the clock caught up with it.
bool IsValidNow(const TvqCertificate& certificate, TvqDateTime now) {
  constexpr TvqDateTime kStartSlack = 60.0 / 86400.0;  // a minute, in days
  return certificate.NotBeforeTime() <= now + kStartSlack && certificate.NotAfterTime() > now;
}

// Refuses a state folder or file that someone else owns or may write: what it holds would
// choose the certificate and key the server presents.
void CheckStateOwner(const struct stat& info, const std::string& path, const char* what) {
  if (info.st_uid != ::geteuid()) {
    throw EvqCryptError("cannot use " + path + ": the " + what + " belongs to another user",
                        kErrStateFile);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw EvqCryptError(
        "cannot use " + path + ": others may write the " + what + "; run: chmod go-w " + path,
        kErrStateFile);
  }
}

// The state folder as it may be read; false when it is not there.
bool CheckStateFolder(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    throw EvqCryptError("cannot use " + folder + ": " + std::strerror(errno), kErrStateFile);
  }
  if (!S_ISDIR(info.st_mode)) {
    throw EvqCryptError("cannot use " + folder + ": not a folder", kErrStateFile);
  }
  CheckStateOwner(info, folder, "folder");
  return true;
}

// A small regular file of ours, never through a link and never waited on (a FIFO); false
// when it is not there.
bool ReadStateFile(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return false;
    }
    throw EvqCryptError("cannot read " + path + ": " + std::strerror(errno), kErrStateFile);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxStateFile) {
    ::close(fd);
    throw EvqCryptError("cannot use " + path + ": not a small regular file", kErrStateFile);
  }
  try {
    CheckStateOwner(info, path, "file");
  } catch (const EvqCryptError&) {
    ::close(fd);
    throw;
  }
  bytes.assign(static_cast<size_t>(info.st_size), '\0');
  const ssize_t n = ::read(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) {
    throw EvqCryptError("cannot read " + path, kErrStateFile);
  }
  return true;
}

// The kept certificate when it can be presented: it parses, and its container holds its key;
// nullptr when it is to be made again. A key file that is there and refused (its mode, a
// link) raises EvqCryptError instead: that is for the operator to mend, and it is never
// replaced.
std::unique_ptr<TvqCertificate> UsableKeptCertificate(const std::string& der,
                                                      const std::string& container,
                                                      const TvqCertificateStore& store) {
  std::unique_ptr<TvqCertificate> kept;
  try {
    kept = std::make_unique<TvqCertificate>(reinterpret_cast<const uint8_t*>(der.data()),
                                            static_cast<int32_t>(der.size()));
  } catch (const EvqCryptError&) {
    return nullptr;
  }
  kept->SetKeyProviderInfo(container, store.CSP(), store.ProviderType(), AT_KEYEXCHANGE);
  const cryptoapi::TvqPkey key(cryptoapi::CertificatePrivateKey(kept->ContextHandle()));
  if (!key && (GetLastError() == NTE_PERM || GetLastError() == NTE_KEYSET_ENTRY_BAD)) {
    RaiseCryptError("CryptAcquireCertificatePrivateKey");
  }
  return key ? std::move(kept) : nullptr;
}

// Written whole or not at all: a new file renamed over the old one.
void WriteStateFile(const std::string& folder, const char* name, const std::string& bytes) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  ::chmod(folder.c_str(), 0700);
  const std::string path = folder + "/" + name;
  // A name of this write's own: another process that makes its certificate at the same time
  // in the same folder neither removes this file nor renames it into place half written.
  static std::atomic<unsigned> writes{0};
  const std::string temporary =
      folder + "/." + name + "." + std::to_string(::getpid()) + "." + std::to_string(writes++);
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw EvqCryptError("cannot write " + temporary + ": " + std::strerror(errno), kErrStateFile);
  }
  // On the disk before its name: a crash leaves the old file or the whole new one.
  int failure = 0;
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  if (n != static_cast<ssize_t>(bytes.size())) {
    // A short write is a full disk that the next write would report.
    failure = n < 0 ? errno : ENOSPC;
  } else if (::fsync(fd) != 0) {
    failure = errno;
  }
  if (::close(fd) != 0 && failure == 0) {
    failure = errno;
  }
  if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    ::unlink(temporary.c_str());
    throw EvqCryptError("cannot write " + path + ": " + std::strerror(failure), kErrStateFile);
  }
}

bool SameDer(const TvqCertificate& a, const TvqCertificate& b) {
  PCCERT_CONTEXT left = a.ContextHandle();
  PCCERT_CONTEXT right = b.ContextHandle();
  return left->cbCertEncoded == right->cbCertEncoded &&
         std::memcmp(left->pbCertEncoded, right->pbCertEncoded, left->cbCertEncoded) == 0;
}

// The same certificate and chain; the key is the certificate's, checked when it was loaded.
bool SameCertificates(const TvqOperatorCertificate& a, const TvqOperatorCertificate& b) {
  if (!a.certificate || !b.certificate || !SameDer(*a.certificate, *b.certificate) ||
      a.chain.size() != b.chain.size()) {
    return false;
  }
  for (size_t i = 0; i < a.chain.size(); ++i) {
    if (!SameDer(*a.chain[i], *b.chain[i])) {
      return false;
    }
  }
  return true;
}

std::string DefaultStateFolder() {
  return (std::filesystem::path(cryptoapi::KeyContainerFolder()).parent_path() / "pop3d").string();
}

}  // namespace

TvqPop3AppCertificate::TvqPop3AppCertificate(const TvqPop3AppSettings& settings,
                                             std::string stateFolder)
    : settings_(settings),
      stateFolder_(stateFolder.empty() ? DefaultStateFolder() : std::move(stateFolder)) {}

void TvqPop3AppCertificate::Load() {
  if (settings_.CertFile.empty()) {
    return;
  }
  TvqOperatorCertificate loaded =
      LoadOperatorCertificate(settings_.CertFile, settings_.KeyFile, settings_.ChainFile);
  TvqLock lock(lock_);
  // Files that did not change keep the pair in use: every replaced pair stays to the end, so
  // a SIGHUP sent often (a rotated log, a changed accounts file) must not retire one each time.
  if (SameCertificates(operator_, loaded)) {
    return;
  }
  if (operator_.certificate) {
    retired_.push_back(std::move(operator_));
  }
  operator_ = std::move(loaded);
}

void TvqPop3AppCertificate::SetContactEmail(const std::string& email) {
  TvqLock lock(lock_);
  contactEmail_ = email;
}

void TvqPop3AppCertificate::Supply(TvqCertificate*& certificate, TvqCertificateList& extra) {
  TvqLock lock(lock_);
  if (operator_.certificate) {
    certificate = operator_.certificate.get();
    for (const auto& issuer : operator_.chain) {
      extra.Add(issuer.get());
    }
    return;
  }
  if (!selfSigned_ || !IsValidNow(*selfSigned_, LocalNow())) {
    // A try that failed (a full disk) is not made again for a while: each costs a key
    // generation under this lock, which every handshake waits on.
    const auto now = std::chrono::steady_clock::now();
    if (failure_ && now < failedAt_ + retryPause_) {
      std::rethrow_exception(failure_);
    }
    try {
      LoadOrCreateSelfSigned();
      failure_ = nullptr;
    } catch (const EvqCryptError&) {
      failure_ = std::current_exception();
      failedAt_ = now;
      throw;
    }
  }
  certificate = selfSigned_.get();
}

void TvqPop3AppCertificate::SetRetryPause(std::chrono::steady_clock::duration pause) {
  TvqLock lock(lock_);
  retryPause_ = pause;
}

void TvqPop3AppCertificate::Attach(TvqPop3Server& server) {
  server.OnGetCertificate = [this](TvqObject*, TvqCertificate*& certificate,
                                   TvqCertificateList& extra,
                                   bool&) { Supply(certificate, extra); };
}

void TvqPop3AppCertificate::LoadOrCreateSelfSigned() {
  std::string der;
  std::string container;
  const std::string folder = stateFolder_;
  if (!selfSigned_ && CheckStateFolder(folder) &&
      ReadStateFile(folder + "/" + kCertificateFile, der) &&
      ReadStateFile(folder + "/" + kContainerFile, container) && !container.empty()) {
    // One left unusable (cut short by a crash, or the two files of different runs) is made
    // again rather than failing every handshake.
    std::unique_ptr<TvqCertificate> kept = UsableKeptCertificate(der, container, store_);
    if (kept && IsValidNow(*kept, LocalNow())) {
      selfSigned_ = std::move(kept);
      return;
    }
  } else if (selfSigned_) {
    container = selfSigned_->KeyContainer();
  }
  try {
    // An expired certificate is renewed with the key it had.
    CreateSelfSigned(container);
  } catch (const EvqCryptError& withKept) {
    if (container.empty()) {
      throw;
    }
    // Its key is gone or unusable: a new key then. When that fails too, both reasons are
    // told, as the first may be the one to mend.
    try {
      CreateSelfSigned(std::string());
    } catch (const EvqCryptError& withNew) {
      throw EvqCryptError("the self-signed certificate could not be renewed with its key (" +
                              withKept.Message() + ") nor made with a new one (" +
                              withNew.Message() + ")",
                          withNew.ErrorCode());
    }
  }
}

void TvqPop3AppCertificate::CreateSelfSigned(const std::string& container) {
  store_.SetKeyName(container);
  const TvqDateTime now = LocalNow();
  store_.SetValidFrom(now);
  store_.SetValidTo(now + 365);
  std::unique_ptr<TvqCertificate> made;
  try {
    made = store_.CreateSelfSigned(kSubjectPrefix + contactEmail_, 0);
    PCCERT_CONTEXT context = made->ContextHandle();
    WriteStateFile(
        stateFolder_, kCertificateFile,
        std::string(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded));
    WriteStateFile(stateFolder_, kContainerFile, store_.KeyName());
  } catch (const EvqCryptError&) {
    // A container made for this try is removed, so that a full disk, which fails every
    // handshake's try, does not leave one more behind each time; a kept one is left alone.
    if (container.empty() && !store_.KeyName().empty()) {
      HCRYPTPROV removed = 0;
      CryptAcquireContextA(&removed, store_.KeyName().c_str(),
                           store_.CSP().empty() ? nullptr : store_.CSP().c_str(),
                           static_cast<DWORD>(store_.ProviderType()), CRYPT_DELETEKEYSET);
    }
    throw;
  }
  selfSigned_ = std::move(made);
}

TvqPop3AppListener::TvqPop3AppListener(TvqPop3Server& main, const TvqAppListener& listener,
                                       const TvqPop3AppSettings& settings,
                                       const std::vector<TvqAppAccount>& accounts,
                                       TvqPop3AppCertificate& certificate, TvqServerGuard& guard,
                                       TvqLogSink sink)
    : log_(server_, std::move(sink)) {
  server_.AfterConstruction();
  handler_.SetServer(&server_);
  TvqPop3AppSettings own = settings;
  own.Port = listener.Port;
  own.TlsMode = listener.TlsMode;
  own.ProxyProtocol = listener.ProxyProtocol;
  // The main server has made the demo messages already.
  own.DemoMessages = false;
  PreparePop3Server(server_, handler_, own, accounts);
  server_.SetMailDropLockOwner(&main);
  certificate.Attach(server_);
  PreparePop3Guard(server_, guard, own);
}

TvqPop3AppListener::~TvqPop3AppListener() {
  log_.StopServer();
}
