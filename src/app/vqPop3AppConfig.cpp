#include "app/vqPop3AppConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "app/vqPop3AppSettings.h"

namespace {

constexpr size_t kMaxConfigFileSize = 1024 * 1024;

// OPENSSL_cleanse rather than memset, which a compiler may leave out for memory that is not read
// again. It covers the current size() only, so text must not be shortened first if the cut part
// matters.
void WipeAppText(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string Trimmed(const std::string& text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && IsBlank(text[start])) {
    ++start;
  }
  while (end > start && IsBlank(text[end - 1])) {
    --end;
  }
  return text.substr(start, end - start);
}

// The names of path in order, "" and "." left out.
std::vector<std::string> PathNames(const std::string& path) {
  std::vector<std::string> names;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") {
      names.push_back(std::move(name));
    }
    start = end + 1;
  }
  return names;
}

// Closes a descriptor the function that opened it is done with, however it is left.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

bool MayBeChangedByUs(uid_t owner) {
  return owner == ::geteuid() || owner == 0;
}

// Whoever may change a folder on the way to a file may put a file of theirs, or a link to one,
// in its place: every folder a name of the way is looked up in, links followed as the system
// follows them, must belong to this process's user or root and be writable by its owner alone.
// A folder with the sticky bit (as /tmp) may be shared, as others may remove no entry of ours
// from it; the entry on the way must then be ours. The way ends at the file or folder opened.
void CheckAppFileFolders(const std::string& fileName, const std::string& what,
                         const struct stat& opened) {
  const std::string subject = what + " " + fileName;
  const auto unchecked = [&](const std::string& reason) {
    return EvqAppSettingsError("cannot check the folders of " + subject + ": " + reason);
  };
  std::string path = fileName;
  if (path.empty() || path[0] != '/') {
    char folder[PATH_MAX];
    if (::getcwd(folder, sizeof folder) == nullptr) {
      throw unchecked(std::strerror(errno));
    }
    path = std::string(folder) + "/" + path;
  }
  struct Folder {
    std::string path;
    struct stat info;
  };
  std::vector<Folder> folders;
  const auto restart = [&] {
    folders.assign(1, {"/", {}});
    if (::lstat("/", &folders[0].info) != 0) {
      throw unchecked(std::strerror(errno));
    }
  };
  restart();
  std::vector<std::string> pending = PathNames(path);
  std::reverse(pending.begin(), pending.end());
  for (int links = 0; !pending.empty();) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      if (folders.size() > 1) {
        folders.pop_back();
      }
      continue;
    }
    const Folder parent = folders.back();
    if (!MayBeChangedByUs(parent.info.st_uid)) {
      throw EvqAppSettingsError(subject + " is reached through folder " + parent.path +
                                ", which belongs to another user (uid " +
                                std::to_string(parent.info.st_uid) + ")");
    }
    const bool shared = (parent.info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (shared && (parent.info.st_mode & S_ISVTX) == 0) {
      throw EvqAppSettingsError(subject + " is reached through folder " + parent.path +
                                ", which others than its owner may write; run: chmod go-w " +
                                parent.path);
    }
    const std::string entry = (parent.path == "/" ? "" : parent.path) + "/" + name;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) {
      throw unchecked(entry + ": " + std::strerror(errno));
    }
    if (shared && !MayBeChangedByUs(info.st_uid)) {
      throw EvqAppSettingsError(
          subject + " is reached through " + entry + ", which belongs to another user (uid " +
          std::to_string(info.st_uid) + ") in the shared folder " + parent.path);
    }
    if (S_ISLNK(info.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length = ::readlink(entry.c_str(), target, sizeof target);
      if (length <= 0 || static_cast<size_t>(length) >= sizeof target || ++links > 40) {
        throw unchecked(entry + ": the link cannot be followed");
      }
      const std::string to(target, static_cast<size_t>(length));
      if (to[0] == '/') {
        restart();
      }
      const std::vector<std::string> names = PathNames(to);
      pending.insert(pending.end(), names.rbegin(), names.rend());
    } else if (S_ISDIR(info.st_mode)) {
      folders.push_back({entry, info});
    } else {
      // The way's end: the file read must be the one found there.
      if (info.st_dev != opened.st_dev || info.st_ino != opened.st_ino) {
        throw EvqAppSettingsError(subject + " changed while it was read");
      }
      return;
    }
  }
  // A way that ends in a folder: the folder opened must be the one found there.
  const struct stat& last = folders.back().info;
  if (last.st_dev != opened.st_dev || last.st_ino != opened.st_ino) {
    throw EvqAppSettingsError(subject + " changed while it was read");
  }
}

// The first character is held to a letter, the rest to the wider set: "max-2" is a key, while
// "2max", "-max" and "Max" are not.
bool IsKey(const std::string& key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') {
    return false;
  }
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ReadAppFile(const std::string& fileName, const std::string& what, size_t maxSize,
                        TvqAppFileAccess access) {
  // Non-blocking, so that a FIFO in its place is refused rather than waited on.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    throw EvqAppSettingsError("cannot open " + what + " " + fileName + ": " + std::strerror(errno));
  }
  const FdCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    throw EvqAppSettingsError(what + " " + fileName + " is not a regular file");
  }
  // Another user's file would be theirs to change: only this process's user or root.
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    throw EvqAppSettingsError(what + " " + fileName + " belongs to another user (uid " +
                              std::to_string(info.st_uid) + ")");
  }
  if (access == TvqAppFileAccess::OwnerOnly &&
      (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    throw EvqAppSettingsError(what + " " + fileName +
                              " may be read or written by others than its owner; "
                              "run: chmod 600 " +
                              fileName);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw EvqAppSettingsError(what + " " + fileName +
                              " may be written by others than its owner; run: chmod go-w " +
                              fileName);
  }
  CheckAppFileFolders(fileName, what, info);
  if (static_cast<uint64_t>(info.st_size) > maxSize) {
    throw EvqAppSettingsError(what + " " + fileName + " is too large");
  }
  std::string contents(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::read(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int error = errno;
      OPENSSL_cleanse(contents.data(), done);
      throw EvqAppSettingsError("cannot read " + what + " " + fileName + ": " +
                                std::strerror(error));
    }
    if (n == 0) {
      contents.resize(done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A file rewritten in place while it was read (shortened, grown, written to) holds a part
  // of the old or the new text: refused, so that a reload keeps what is in use.
  struct stat after {};
  if (::fstat(fd, &after) != 0 || after.st_size != info.st_size ||
      contents.size() != static_cast<size_t>(info.st_size) ||
      after.st_mtim.tv_sec != info.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != info.st_mtim.tv_nsec) {
    WipeAppText(contents);
    throw EvqAppSettingsError(what + " " + fileName + " changed while it was read");
  }
  return contents;
}

void CheckAppFolder(const std::string& folderName, const std::string& what) {
  std::string folder = folderName;
  while (folder.size() > 1 && folder.back() == '/') {
    folder.pop_back();
  }
  // O_PATH: the folder is only looked at, so that one we may not list is still checked.
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw EvqAppSettingsError("cannot open " + what + " " + folder + ": " + std::strerror(errno));
  }
  const FdCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throw EvqAppSettingsError("cannot open " + what + " " + folder + ": " + std::strerror(errno));
  }
  if (!MayBeChangedByUs(info.st_uid)) {
    throw EvqAppSettingsError(what + " " + folder + " belongs to another user (uid " +
                              std::to_string(info.st_uid) + ")");
  }
  // The sticky bit does not help here: anyone who may write the folder may make an entry
  // under a name that has none yet.
  if ((info.st_mode & S_IWOTH) != 0) {
    throw EvqAppSettingsError(
        what + " " + folder +
        " may be written by others than its owner and group; run: chmod o-w " + folder);
  }
  CheckAppFileFolders(folder, what, info);
}

void ForEachAppFileLine(const std::string& contents,
                        const std::function<void(std::string& line, int number)>& visit) {
  // A UTF-8 byte order mark that an editor put first is not part of the first line.
  const std::string_view mark = "\xEF\xBB\xBF";
  size_t start = std::string_view(contents).substr(0, mark.size()) == mark ? mark.size() : 0;
  for (int number = 1; start < contents.size(); ++number) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) {
      end = contents.size();
    }
    std::string line = contents.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    try {
      visit(line, number);
    } catch (...) {
      WipeAppText(line);
      throw;
    }
    WipeAppText(line);
  }
}

std::vector<TvqAppConfigLine> ReadAppConfigFile(const std::string& fileName) {
  const std::string contents =
      ReadAppFile(fileName, "configuration file", kMaxConfigFileSize, TvqAppFileAccess::OthersRead);
  std::vector<TvqAppConfigLine> lines;
  ForEachAppFileLine(contents, [&](std::string& line, int lineNumber) {
    const std::string where = fileName + ":" + std::to_string(lineNumber) + ": ";
    for (const char c : line) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
        throw EvqAppSettingsError(where + "control character in the line");
      }
    }
    const std::string text = Trimmed(line);
    if (text.empty() || text[0] == '#') {
      return;
    }
    const size_t equals = text.find('=');
    const std::string key = Trimmed(text.substr(0, equals));
    if (equals == std::string::npos || !IsKey(key)) {
      throw EvqAppSettingsError(where + "expected key = value");
    }
    lines.push_back({key, Trimmed(text.substr(equals + 1)), lineNumber});
  });
  return lines;
}
