#pragma once

// The openssl command line tool as an independent maker and reader of certificates.
#include <stdio.h>
#include <sys/wait.h>

#include <string>

struct TvqToolResult {
  int status;          // the exit status; -1 when it did not run
  std::string output;  // standard output and error
};

// Runs "openssl <arguments>" through the shell; the arguments are the test's own.
inline TvqToolResult RunOpenssl(const std::string& arguments) {
  TvqToolResult result{-1, std::string()};
  FILE* pipe = popen(("openssl " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.output.append(buffer, n);
  }
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
