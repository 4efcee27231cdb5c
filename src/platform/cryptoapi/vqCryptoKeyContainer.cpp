/*
 * Keeps private keys in named containers, either as PEM files in a folder per container or in
 * memory only. A process-wide registry maps names to shared container objects; acquiring a
 * container finds, creates or deletes it there and on disk, but reads no key. A container loads a
 * key from its file at the first request, under its own lock, and then serves it from memory.
 * Before a key is read, its file must belong to the effective user and give no one else access. A
 * new key is written under a temporary name first, so its final name never shows half a key.
 */
#include "platform/cryptoapi/vqCryptoKeyContainer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/cryptoapi/vqCryptoErrors.h"

namespace cryptoapi {

namespace {

// Each byte grows to at most three in EncodedName, so 80 bytes give a folder name of at most 240,
// within the 255 bytes that Linux file systems commonly allow.
constexpr size_t kMaxNameLength = 80;
constexpr off_t kMaxKeyFileSize = 1 << 20;

struct TvqContainerRegistry {
  TvqCriticalSection lock;
  std::string folder VQ_GUARDED_BY(lock);  // empty: the default
  std::unordered_map<std::string, std::shared_ptr<TvqKeyContainer>> persistent VQ_GUARDED_BY(lock);
  std::unordered_map<std::string, std::shared_ptr<TvqKeyContainer>> volatiles VQ_GUARDED_BY(lock);
};

TvqContainerRegistry& Registry() {
  static TvqContainerRegistry registry;
  return registry;
}

std::string DefaultFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') {
    return std::string(data) + "/quorelkit/keys";
  }
  const char* home = std::getenv("HOME");
  std::string homeFolder = home != nullptr ? home : "";
  if (homeFolder.empty()) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
      homeFolder = found->pw_dir;
    }
  }
  return homeFolder + "/.local/share/quorelkit/keys";
}

std::string FolderLocked(TvqContainerRegistry& registry) VQ_REQUIRES(registry.lock) {
  return registry.folder.empty() ? DefaultFolder() : registry.folder;
}

// The container's folder name: the name's letters, digits, braces, "-" and "_" as they are,
// every other byte as %XX, so that no name leaves the key folder or hides a file.
std::string EncodedName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    // A plain char may be negative; shifted as it is, a byte such as 0xC3 would index outside
    // kHex.
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '{' ||
        b == '}' || b == '-' || b == '_') {
      out.push_back(c);
    } else {
      // A dot (0x2E) becomes %2E, so the name ".." gives "%2E%2E". The percent sign is itself
      // encoded, as %25, so two different names never share a folder name.
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// Any value but AT_SIGNATURE gives the exchange file, so Key and StoreKey check the key spec with
// KeyIndex first.
const char* KeyFileName(DWORD keySpec) {
  return keySpec == AT_SIGNATURE ? "signature.pem" : "exchange.pem";
}

int KeyIndex(DWORD keySpec) {
  return keySpec == AT_KEYEXCHANGE ? 0 : keySpec == AT_SIGNATURE ? 1 : -1;
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string ErrnoText(int code) {
  char buffer[256];
  return strerror_r(code, buffer, sizeof buffer);
}

// Fails unless path is a folder of this user that no one else can reach. what names it in
// the detail ("key folder", "key container").
BOOL CheckPrivateFolder(const std::string& path, const char* what) {
  struct stat info {};
  // lstat does not follow a link in the last component, so a link to a folder fails the S_ISDIR
  // test below.
  if (lstat(path.c_str(), &info) != 0) {
    return FailWithDetail(NTE_PERM, std::string(what) + " " + path + ": " + ErrnoText(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    return FailWithDetail(NTE_KEYSET_ENTRY_BAD,
                          std::string(what) + " " + path + " is not a folder");
  }
  if (info.st_uid != geteuid()) {
    return FailWithDetail(NTE_PERM, std::string(what) + " " + path + " belongs to another user");
  }
  // Any group or other bit is refused: 0750 & 077 is 050, while 0700 & 077 is 0.
  if ((info.st_mode & 077) != 0) {
    return FailWithDetail(NTE_PERM, std::string(what) + " " + path + " has mode " +
                                        ModeText(info.st_mode) +
                                        "; it must be reachable by its owner only (0700)");
  }
  return 1;
}

// Creates path and its missing parents, each new one with mode 0700.
bool MakeFolders(const std::string& path) {
  // For /a/b this makes /a, then /a/b. The search starts at 1 to step over the leading slash, and
  // the last round has slash == npos, for which substr takes the whole path. A folder already
  // there is accepted with the mode it has.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
  }
}

int PemNoPassword(char*, int, int, void*) {
  return -1;  // an encrypted key is not ours: fail rather than ask on a terminal
}

class TvqFile {
 public:
  explicit TvqFile(int fd) : fd_(fd) {}
  ~TvqFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  TvqFile(const TvqFile&) = delete;
  TvqFile& operator=(const TvqFile&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void SetKeyContainerFolder(std::string folder) {
  TvqContainerRegistry& registry = Registry();
  TvqLock lock(registry.lock);
  while (folder.size() > 1 && folder.back() == '/') {
    folder.pop_back();
  }
  registry.folder = std::move(folder);
  // Cached containers carry paths under the former folder and would hide those of the new one.
  // Volatile containers have no path and stay.
  registry.persistent.clear();
}

std::string KeyContainerFolder() {
  TvqContainerRegistry& registry = Registry();
  TvqLock lock(registry.lock);
  return FolderLocked(registry);
}

TvqKeyContainer::TvqKeyContainer(std::string name, std::string folder)
    : name_(std::move(name)), folder_(std::move(folder)) {}

TvqPkey TvqKeyContainer::Key(DWORD keySpec) {
  int index = KeyIndex(keySpec);
  if (index < 0) {
    Fail(NTE_BAD_KEY);
    return nullptr;
  }
  TvqLock lock(lock_);
  if (keys_[index] == nullptr) {
    // An empty folder marks a volatile container, which has no file to load from.
    if (folder_.empty()) {
      Fail(NTE_NO_KEY);
      return nullptr;
    }
    keys_[index] = LoadKey(keySpec);
    if (keys_[index] == nullptr) {
      return nullptr;
    }
  }
  // The returned pointer owns a reference of its own, so the key outlives the container if the
  // caller still holds it.
  EVP_PKEY_up_ref(keys_[index].get());
  return TvqPkey(keys_[index].get());
}

TvqPkey TvqKeyContainer::LoadKey(DWORD keySpec) {
  std::string path = folder_ + "/" + KeyFileName(keySpec);
  // The key file is opened relative to this descriptor, so replacing the folder's path in between
  // cannot redirect the read.
  TvqFile folder(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.Get() < 0) {
    FailWithDetail(NTE_PERM, "key container " + folder_ + ": " + ErrnoText(errno));
    return nullptr;
  }
  // No links, and no FIFO that would hold the open.
  TvqFile file(
      openat(folder.Get(), KeyFileName(keySpec), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) {
    int error = errno;
    // StoreKey depends on this code: NTE_NO_KEY is the one failure after which it goes on to write
    // a new file.
    if (error == ENOENT) {
      Fail(NTE_NO_KEY);
    } else if (error == ELOOP) {
      FailWithDetail(NTE_KEYSET_ENTRY_BAD, "key file " + path + " is a symbolic link");
    } else {
      FailWithDetail(NTE_PERM, "key file " + path + " cannot be read: " + ErrnoText(error));
    }
    return nullptr;
  }
  struct stat info {};
  // The checks use the open descriptor, so they hold for the very file that is read below,
  // whatever its path names by then.
  if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    FailWithDetail(NTE_KEYSET_ENTRY_BAD, "key file " + path + " is not a regular file");
    return nullptr;
  }
  if (info.st_uid != geteuid()) {
    FailWithDetail(NTE_PERM, "key file " + path + " belongs to another user");
    return nullptr;
  }
  if ((info.st_mode & 077) != 0) {
    FailWithDetail(NTE_PERM, "key file " + path + " has mode " + ModeText(info.st_mode) +
                                 "; it must be readable by its owner only (0600)");
    return nullptr;
  }
  if (info.st_size > kMaxKeyFileSize) {
    FailWithDetail(NTE_KEYSET_ENTRY_BAD, "key file " + path + " is too large for a key");
    return nullptr;
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = read(file.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      OPENSSL_cleanse(text.data(), text.size());
      FailWithDetail(NTE_PERM, "key file " + path + " cannot be read: " +
                                   (n < 0 ? ErrnoText(errno) : std::string("it shrank")));
      return nullptr;
    }
    done += static_cast<size_t>(n);
  }
  // The BIO reads text in place without copying it, so text is wiped only after the key has been
  // parsed.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  TvqPkey key(bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, &PemNoPassword, nullptr)
                             : nullptr);
  BIO_free(bio);
  OPENSSL_cleanse(text.data(), text.size());
  ERR_clear_error();
  if (key == nullptr) {
    FailWithDetail(NTE_KEYSET_ENTRY_BAD,
                   "key file " + path + " does not hold a PEM private key (corrupt)");
  }
  return key;
}

BOOL TvqKeyContainer::StoreKey(DWORD keySpec, EVP_PKEY* key) {
  int index = KeyIndex(keySpec);
  if (index < 0 || key == nullptr) {
    return Fail(NTE_BAD_KEY);
  }
  TvqLock lock(lock_);
  if (keys_[index] != nullptr) {
    return Fail(NTE_EXISTS);
  }
  if (!folder_.empty()) {
    // Looks on disk first, as another process may have stored a key since. One found there is kept
    // for later Key calls, and the new one is refused.
    TvqPkey present = LoadKey(keySpec);
    if (present != nullptr) {
      keys_[index] = std::move(present);
      return Fail(NTE_EXISTS);
    }
    if (GetLastError() != NTE_NO_KEY) {
      return 0;  // a file that is there but unusable is never replaced
    }
    if (WriteKey(keySpec, key) == 0) {
      return 0;
    }
  }
  EVP_PKEY_up_ref(key);
  keys_[index].reset(key);
  return 1;
}

BOOL TvqKeyContainer::WriteKey(DWORD keySpec, EVP_PKEY* key) {
  std::string path = folder_ + "/" + KeyFileName(keySpec);
  auto failed = [&](const std::string& what) {
    return FailWithDetail(NTE_FAIL, "key file " + path + ": " + what);
  };
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given the PEM is unencrypted, in line with LoadKey, which refuses encrypted
  // keys; access to it rests on the file's mode.
  if (bio == nullptr ||
      PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    ERR_clear_error();
    return failed("the key cannot be encoded");
  }
  char* pem = nullptr;
  // pem points into the BIO's own memory, so the BIO must live until the bytes are written and
  // wiped.
  long size = BIO_get_mem_data(bio, &pem);
  TvqFile folder(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The process id separates processes and the counter separates calls within one, giving names
  // such as .exchange.pem.1234.0.
  static std::atomic<unsigned> counter{0};
  std::string temporary = std::string(".") + KeyFileName(keySpec) + "." + std::to_string(getpid()) +
                          "." + std::to_string(counter++);
  int error = 0;
  if (folder.Get() < 0) {
    error = errno;
  } else {
    TvqFile file(openat(folder.Get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The umask may have taken bits from the 0600 passed to openat; fchmod sets the mode exactly.
    if (file.Get() < 0 || fchmod(file.Get(), 0600) != 0) {
      error = errno;
    }
    for (long done = 0; error == 0 && done < size;) {
      ssize_t n = write(file.Get(), pem + done, static_cast<size_t>(size - done));
      if (n < 0 && errno != EINTR) {
        error = errno;
      } else if (n > 0) {
        done += n;
      }
    }
    // The content must reach the disk before the final name exists; otherwise a crash could leave
    // that name on an incomplete key.
    if (error == 0 && fsync(file.Get()) != 0) {
      error = errno;
    }
  }
  OPENSSL_cleanse(pem, static_cast<size_t>(size));
  BIO_free(bio);
  if (error == 0) {
    // A new name that never replaces a key another process wrote meanwhile.
    if (renameat2(folder.Get(), temporary.c_str(), folder.Get(), KeyFileName(keySpec),
                  RENAME_NOREPLACE) != 0) {
      error = errno;
      // A file system without RENAME_NOREPLACE answers EINVAL. linkat then serves instead, as it
      // too fails with EEXIST when the name is taken; the temporary name is left as a second link
      // and removed below.
      if (error == EINVAL &&
          linkat(folder.Get(), temporary.c_str(), folder.Get(), KeyFileName(keySpec), 0) == 0) {
        error = 0;
      } else if (error == EINVAL) {
        error = errno;
      }
      if (error == 0 || error == EEXIST) {
        unlinkat(folder.Get(), temporary.c_str(), 0);
      }
    }
    if (error == 0) {
      fsync(folder.Get());
    }
  }
  if (error != 0) {
    if (folder.Get() >= 0) {
      unlinkat(folder.Get(), temporary.c_str(), 0);
    }
    if (error == EEXIST) {
      return Fail(NTE_EXISTS);
    }
    return failed(ErrnoText(error));
  }
  return 1;
}

std::shared_ptr<TvqKeyContainer> AcquireKeyContainer(std::string_view name, DWORD flags) {
  if (name.empty() || name.size() > kMaxNameLength) {
    FailWithDetail(NTE_BAD_KEYSET, "a key container name has 1 to 80 characters");
    return nullptr;
  }
  std::string key(name);
  TvqContainerRegistry& registry = Registry();
  // Held to the end, so no other thread can add or remove the same name between the lookup and the
  // change.
  TvqLock lock(registry.lock);
  std::string folder = FolderLocked(registry);
  std::string path = folder + "/" + EncodedName(name);
  std::shared_ptr<TvqKeyContainer> existing;
  if (auto found = registry.volatiles.find(key); found != registry.volatiles.end()) {
    existing = found->second;
  } else if (auto kept = registry.persistent.find(key); kept != registry.persistent.end()) {
    // Loaded once, a container is not looked up on disk again: every TLS handshake finds
    // its key here, and this lock is the whole process's.
    existing = kept->second;
  }
  if (flags == CRYPT_DELETEKEYSET) {
    if (registry.volatiles.erase(key) > 0) {
      // Deleting succeeds with a null result, so the caller tells it from a failure by
      // ERROR_SUCCESS as the last error.
      SetLastError(ERROR_SUCCESS);
      return nullptr;
    }
    // Holders of the container keep their object and the keys it has loaded; only later lookups
    // miss it.
    registry.persistent.erase(key);
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      Fail(NTE_BAD_KEYSET);
      return nullptr;
    }
    // Either file may be missing, so the results are ignored; rmdir then decides, as it fails if
    // anything else is in the folder.
    unlink((path + "/exchange.pem").c_str());
    unlink((path + "/signature.pem").c_str());
    if (rmdir(path.c_str()) != 0) {
      FailWithDetail(NTE_KEYSET_ENTRY_BAD,
                     "key container " + path + " cannot be removed: " + ErrnoText(errno));
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return nullptr;
  }
  if (flags == CRYPT_NEWKEYSET) {
    if (existing != nullptr) {
      Fail(NTE_EXISTS);
      return nullptr;
    }
    if (!MakeFolders(folder)) {
      FailWithDetail(NTE_PERM, "key folder " + folder + " cannot be made: " + ErrnoText(errno));
      return nullptr;
    }
    if (CheckPrivateFolder(folder, "key folder") == 0) {
      return nullptr;
    }
    if (mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) {
        Fail(NTE_EXISTS);
      } else {
        FailWithDetail(NTE_PERM, "key container " + path + " cannot be made: " + ErrnoText(errno));
      }
      return nullptr;
    }
  } else if (flags != 0) {
    Fail(NTE_BAD_FLAGS);
    return nullptr;
  } else if (existing != nullptr) {
    return existing;
  } else {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      Fail(NTE_BAD_KEYSET);
      return nullptr;
    }
    if (CheckPrivateFolder(folder, "key folder") == 0 ||
        CheckPrivateFolder(path, "key container") == 0) {
      return nullptr;
    }
  }
  auto container = std::make_shared<TvqKeyContainer>(key, path);
  registry.persistent[key] = container;
  return container;
}

BOOL CreateVolatileKeyContainer(std::string_view name, DWORD keySpec, EVP_PKEY* key) {
  if (name.empty() || name.size() > kMaxNameLength) {
    return FailWithDetail(NTE_BAD_KEYSET, "a key container name has 1 to 80 characters");
  }
  std::string text(name);
  TvqContainerRegistry& registry = Registry();
  TvqLock lock(registry.lock);
  struct stat info {};
  std::string path = FolderLocked(registry) + "/" + EncodedName(name);
  // The name must be free in both maps and on disk, since a volatile container would otherwise
  // hide a stored one of the same name.
  if (registry.volatiles.count(text) > 0 || registry.persistent.count(text) > 0 ||
      lstat(path.c_str(), &info) == 0) {
    return Fail(NTE_EXISTS);
  }
  auto container = std::make_shared<TvqKeyContainer>(text, std::string());
  // Takes the container's lock while the registry's is held. The container methods here take no
  // registry lock, so the two are not locked in the reverse order.
  if (container->StoreKey(keySpec, key) == 0) {
    return 0;
  }
  registry.volatiles.emplace(std::move(text), std::move(container));
  return 1;
}

}  // namespace cryptoapi
