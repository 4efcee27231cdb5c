/*
 * Gives tests a temporary folder that lives as long as its object, and reads and writes whole
 * files as raw bytes.
 */
#include "support/vqTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TvqTempDir::TvqTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorelkit-XXXXXX").string();
  // mkdtemp writes the final name over the six X characters, so it needs the string's own buffer.
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern + "/";
}

TvqTempDir::~TvqTempDir() {
  // Keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFileBytes(const std::string& fileName, const std::string& bytes) {
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFileBytes(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}
