/*
 * Resolves a user name to a maildrop folder and lists the message files in one. A name is checked
 * before it is joined to the root, then tried as spelled, and only then looked for by a scan of
 * the root. Listing by path opens a descriptor and passes it to the listing by descriptor, turning
 * that one's EOSError into an empty result. The functions share only constants.
 */
#include "pop3/vqMailUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "platform/vqException.h"
#include "platform/vqStringList.h"

namespace {

constexpr size_t kMaxUidLength = 70;  // RFC 1939's bound on a unique-id
const std::string kMessageSuffix = ".MSG";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle OpenFolder(const std::string& folder) {
  return DirHandle(::opendir(folder.empty() ? "." : folder.c_str()));
}

// Type of an entry of an open folder, without following a symbolic link.
bool EntryStat(DIR* dir, const char* name, struct stat& info) {
  return ::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The strict size test rejects a bare suffix: "a.msg" (5 characters) passes, ".msg" (4) does not.
bool IsMessageFileName(const std::string& name) {
  return name.size() > kMessageSuffix.size() && name[0] != '.' &&
         SameText(name.substr(name.size() - kMessageSuffix.size()), kMessageSuffix);
}

}  // namespace

int64_t ModifiedNs(const struct stat& info) {
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
bool IsSafeMailBoxName(const std::string& userName) {
  return !userName.empty() && userName != "." && userName != ".." &&
         userName.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::string ResolveMailBoxFolder(const std::string& root, const std::string& userName) {
  if (!IsSafeMailBoxName(userName)) {
    return {};
  }
  struct stat info {};
  if (::lstat((root + userName).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return root + userName + "/";
  }
  DirHandle dir = OpenFolder(root);
  if (!dir) {
    return {};
  }
  std::string best;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    // Keeping the smallest name makes the result independent of readdir's order: for "BOB", "Bob"
    // wins over "bOB". The stat comes last, so only a name that would replace best costs a system
    // call.
    if (SameText(name, userName) && (best.empty() || name < best) &&
        EntryStat(dir.get(), entry->d_name, info) && S_ISDIR(info.st_mode)) {
      best = name;
    }
  }
  return best.empty() ? std::string() : root + best + "/";
}

std::vector<TvqMailFileEntry> ListMessageFiles(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  try {
    std::vector<TvqMailFileEntry> files = ReadMessageFiles(fd);
    ::close(fd);
    return files;
  } catch (const EOSError&) {
    ::close(fd);
    return {};
  }
}

std::vector<TvqMailFileEntry> ReadMessageFiles(int folderFd, std::vector<std::string>* tooLarge) {
  // A descriptor of its own for the folder, so that reading leaves folderFd's position alone.
  const int readFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readFd < 0) {
    RaiseLastOSError("Cannot read the folder");
  }
  // On success the stream owns readFd and closedir closes it; on failure it is still ours to
  // close.
  DirHandle dir(::fdopendir(readFd));
  if (!dir) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(readFd);
    RaiseOSError(error, "Cannot read the folder");
  }
  std::vector<TvqMailFileEntry> files;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so a
    // value left by an earlier call must be cleared each round.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) {
        RaiseLastOSError("Cannot read the folder");
      }
      break;
    }
    std::string name = entry->d_name;
    struct stat info {};
    if (IsMessageFileName(name) && EntryStat(dir.get(), entry->d_name, info) &&
        S_ISREG(info.st_mode)) {
      // 2147483647 bytes is still listed; one more goes to tooLarge.
      if (info.st_size <= std::numeric_limits<int32_t>::max()) {
        files.push_back({std::move(name), static_cast<int64_t>(info.st_size), info.st_dev,
                         info.st_ino, ModifiedNs(info)});
      } else if (tooLarge != nullptr) {
        tooLarge->push_back(std::move(name));
      }
    }
  }
  std::sort(files.begin(), files.end(),
            [](const TvqMailFileEntry& a, const TvqMailFileEntry& b) { return a.Name < b.Name; });
  return files;
}

// Bytes from 0x80 up fail whether char is signed (negative, below 0x21) or unsigned (above 0x7E).
bool IsValidMessageUid(const std::string& uid) {
  return !uid.empty() && uid.size() <= kMaxUidLength &&
         std::all_of(uid.begin(), uid.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}
