#pragma once

#include <string>
#include <vector>

// One "key = value" line of a configuration file.
struct TvqAppConfigLine {
  std::string Key;
  std::string Value;  // without the spaces around it; may be empty
  int Line = 0;
};

// The "key = value" lines of a configuration file, in order. Blank lines and lines whose first
// character other than a space is "#" are skipped; a "#" elsewhere is part of the value. A key
// is a lower-case letter, then lower-case letters, digits and "-". Raises EvqAppSettingsError
// "FILE:LINE: reason" for a line of another form or with a control character, and one naming
// the file when it cannot be opened, is not a regular file or is larger than any real
// configuration.
std::vector<TvqAppConfigLine> ReadAppConfigFile(const std::string& fileName);
