#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// One "key = value" line of a configuration file.
struct TvqAppConfigLine {
  std::string Key;
  std::string Value;  // without the spaces around it; may be empty
  int Line = 0;
};

// Who besides its owner may reach a file the server takes its settings from. Its owner must be
// this process's user or root either way: whoever may change the file chooses the settings.
enum class TvqAppFileAccess {
  OthersRead,  // others may read it but not write it (settings without secrets)
  OwnerOnly,   // others may neither read nor write it (passwords)
};

// The bytes of a small file of the operator's; what names it in errors ("accounts file").
// Refused (EvqAppSettingsError) when it cannot be opened or read, is not a regular file (a FIFO
// is not waited on), is larger than maxSize, belongs to a user other than this process's or
// root, may be reached by others beyond what access allows, lies on a way through folders
// that others may change (a folder of another user's, or one others may write unless its
// sticky bit is set), or changes while it is read. Bytes read before a failure are wiped.
std::string ReadAppFile(const std::string& fileName, const std::string& what, size_t maxSize,
                        TvqAppFileAccess access);

// Refuses (EvqAppSettingsError) a folder the server serves files from, what naming it ("mail
// root"), when it cannot be opened, belongs to a user other than this process's or root, may
// be written by others than its owner and its group (sticky bit or not), or lies on a way
// through folders that others may change, as ReadAppFile checks the way to a file. A folder
// its group may write passes: a delivery agent's group may share it.
void CheckAppFolder(const std::string& folderName, const std::string& what);

// Calls visit with each line of contents and its number from 1, without its "\n" or "\r\n";
// a last line without an end is a line too. The copy visit sees is wiped after it, so that a
// file of passwords leaves none behind.
void ForEachAppFileLine(const std::string& contents,
                        const std::function<void(std::string& line, int number)>& visit);

// The "key = value" lines of a configuration file, in order. Blank lines and lines whose first
// character other than a space is "#" are skipped; a "#" elsewhere is part of the value. A key
// is a lower-case letter, then lower-case letters, digits and "-". Raises EvqAppSettingsError
// "FILE:LINE: reason" for a line of another form or with a control character, and one naming
// the file when it cannot be opened, is not a regular file, is larger than any real
// configuration, or may be written by a user other than its owner or owned by one other than
// this process's or root.
std::vector<TvqAppConfigLine> ReadAppConfigFile(const std::string& fileName);
