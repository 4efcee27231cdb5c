#pragma once

#include <string>

// A folder under the system's temporary folder, removed with everything in it at the end
// of the scope.
class TvqTempDir {
 public:
  TvqTempDir();
  ~TvqTempDir();
  TvqTempDir(const TvqTempDir&) = delete;
  TvqTempDir& operator=(const TvqTempDir&) = delete;

  // The folder's path, ending in "/".
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Writes bytes to a file, replacing it.
void WriteFileBytes(const std::string& fileName, const std::string& bytes);
// The whole contents of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& fileName);
