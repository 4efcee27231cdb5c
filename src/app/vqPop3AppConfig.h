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

// The bytes of a small file of the operator's; what names it in errors ("accounts file").
// Refused (EvqAppSettingsError) when it cannot be opened or read, is not a regular file (a FIFO
// is not waited on), is larger than maxSize or, with ownerOnly, belongs to a user other than
// this process's or root or may be read or written by others than its owner, or changes while it
// is read. Bytes read before a failure are wiped.
std::string ReadAppFile(const std::string& fileName, const std::string& what, size_t maxSize,
                        bool ownerOnly);

// Calls visit with each line of contents and its number from 1, without its "\n" or "\r\n";
// a last line without an end is a line too. The copy visit sees is wiped after it, so that a
// file of passwords leaves none behind.
void ForEachAppFileLine(const std::string& contents,
                        const std::function<void(std::string& line, int number)>& visit);

// The "key = value" lines of a configuration file, in order. Blank lines and lines whose first
// character other than a space is "#" are skipped; a "#" elsewhere is part of the value. A key
// is a lower-case letter, then lower-case letters, digits and "-". Raises EvqAppSettingsError
// "FILE:LINE: reason" for a line of another form or with a control character, and one naming
// the file when it cannot be opened, is not a regular file or is larger than any real
// configuration.
std::vector<TvqAppConfigLine> ReadAppConfigFile(const std::string& fileName);
