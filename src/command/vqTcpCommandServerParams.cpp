/*
 * Fills a command's parameters from a text line, a continuation line or a number, and keeps the
 * table that maps names to entries. Each of the three ways sets all four fields, so nothing is
 * left from an earlier use.
 */
#include "command/vqTcpCommandServerParams.h"

#include "command/vqTcpCommandServerHandlers.h"
#include "platform/vqStringList.h"

namespace {

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    // Bytes outside a to z stay as they are, whatever the locale.
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

}  // namespace

void TvqTcpCommandParams::Parse(const std::string& line) {
  rawData_ = line;
  value_ = 0;
  const size_t space = line.find(' ');
  if (space == std::string::npos) {
    command_ = UpperAscii(line);
    params_.clear();
  } else {
    command_ = UpperAscii(line.substr(0, space));
    // "fetch 1 2" gives "FETCH" and "1 2"; a space at the very end gives empty params.
    params_ = line.substr(space + 1);
  }
}

void TvqTcpCommandParams::InitFromLine(const TvqProcessLineContext& context) {
  command_ = context.Info()->Name();
  params_ = context.Text();
  rawData_.clear();
  value_ = 0;
}

void TvqTcpCommandParams::InitFromValue(const TvqProcessValueContext& context) {
  command_ = context.Info()->Name();
  params_.clear();
  rawData_.clear();
  value_ = context.Value();
}

TvqTcpCommandInfo* TvqTcpCommandList::Add(std::unique_ptr<TvqTcpCommandInfo> entry) {
  entry->SetServer(server_);
  entries_.push_back(std::move(entry));
  // Growth of the vector moves the owning pointers, not the entries, so this address stays valid.
  return entries_.back().get();
}

TvqTcpCommandInfo* TvqTcpCommandList::Find(const std::string& name) const {
  for (const auto& entry : entries_) {
    if (SameText(entry->Name(), name)) {
      return entry.get();
    }
  }
  return nullptr;
}
