/*
 * Edits and searches a vector of byte strings by int index, and converts it to and from a single
 * block of text. Text ends each line with CR LF and SetText splits at any break, so lines that
 * hold no breaks themselves survive the round trip. IndexOf falls back on SameText when the list
 * is not case-sensitive.
 */
#include "platform/vqStringList.h"

#include <stdexcept>

namespace {
char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
}  // namespace

bool SameText(const std::string& a, const std::string& b) {
  // Folding replaces one byte with one byte, so strings of different lengths cannot match.
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

int TvqStringList::Add(std::string line) {
  lines_.push_back(std::move(line));
  return Count() - 1;
}

void TvqStringList::Insert(int index, std::string line) {
  // An index equal to Count() is accepted and appends; Delete refuses it.
  if (index < 0 || index > Count()) {
    throw std::out_of_range("List index out of bounds");
  }
  lines_.insert(lines_.begin() + index, std::move(line));
}

void TvqStringList::Delete(int index) {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("List index out of bounds");
  }
  lines_.erase(lines_.begin() + index);
}

void TvqStringList::AddStrings(const TvqStringList& other) {
  lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
}

int TvqStringList::IndexOf(const std::string& text) const {
  for (int i = 0; i < Count(); ++i) {
    if (caseSensitive_ ? lines_[static_cast<size_t>(i)] == text
                       : SameText(lines_[static_cast<size_t>(i)], text)) {
      return i;
    }
  }
  return -1;
}

std::string TvqStringList::Text() const {
  size_t size = 0;
  for (const auto& line : lines_) {
    size += line.size() + 2;
  }
  std::string text;
  text.reserve(size);
  for (const auto& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void TvqStringList::SetText(const std::string& text) {
  lines_.clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string::npos) {
      lines_.push_back(text.substr(i));
      break;
    }
    lines_.push_back(text.substr(i, end - i));
    i = end + 1;
    // CR LF counts as one break: "a\r\n\r\nb" gives "a", "" and "b". Without the skip, each LF
    // would add another empty line.
    if (text[end] == '\r' && i < text.size() && text[i] == '\n') {
      ++i;
    }
  }
}
