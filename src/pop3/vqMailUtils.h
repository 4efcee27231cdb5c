#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// File-system side of the maildrops: one folder per user under a root folder, one "*.MSG"
// file per message. Every function here is safe to call from any thread.

// True when a user name, as a client gave it, may name a folder under the root: not empty,
// not "." or "..", and without "/" or NUL. Other names have no maildrop.
bool IsSafeMailBoxName(const std::string& userName);

// The user's folder under root (root ends in "/" or is empty for the current folder), with a
// trailing "/": the folder of exactly that name when there is one, otherwise the first, in
// byte order, whose name matches without regard to the case of A-Z. Only real folders count
// (a symbolic link does not). Empty when the name is unsafe or no folder matches.
std::string ResolveMailBoxFolder(const std::string& root, const std::string& userName);

// One message file of a user folder.
struct TvqMailFileEntry {
  std::string Name;  // file name without folder
  int64_t Size = 0;  // bytes
  // The file as it was listed, so that a file put in its place later is told apart, also
  // when it takes over the inode (freed inodes are handed out again at once) or the same file
  // is written over.
  dev_t Device = 0;
  ino_t Inode = 0;
  int64_t ModifiedNs = 0;  // last modification, nanoseconds since 1970
};

// A file's last modification as TvqMailFileEntry keeps it.
int64_t ModifiedNs(const struct stat& info);

// The message files of a folder in byte order of their names: regular files (not links)
// whose names end in ".MSG" in any letter case, except hidden ones (a leading "."). Files too
// large for a 32-bit size are left out. Empty when the folder cannot be read.
std::vector<TvqMailFileEntry> ListMessageFiles(const std::string& folder);
// The same over a folder open as folderFd (which stays open and keeps its position). Raises
// EOSError when the folder cannot be read, so that a failure never passes for an empty folder.
// The names of the message files left out as too large go to tooLarge when given.
std::vector<TvqMailFileEntry> ReadMessageFiles(int folderFd,
                                               std::vector<std::string>* tooLarge = nullptr);

// True when uid is a valid unique-id: 1 to 70 characters from 0x21 to 0x7E.
bool IsValidMessageUid(const std::string& uid);
