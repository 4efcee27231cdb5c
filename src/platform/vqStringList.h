#pragma once

#include <string>
#include <vector>

// An ordered list of text lines (byte strings).
class TvqStringList {
 public:
  TvqStringList() = default;
  TvqStringList(std::initializer_list<std::string> lines) : lines_(lines) {}
  virtual ~TvqStringList() = default;
  TvqStringList(const TvqStringList&) = default;
  TvqStringList& operator=(const TvqStringList&) = default;
  TvqStringList(TvqStringList&&) noexcept = default;
  TvqStringList& operator=(TvqStringList&&) noexcept = default;

  int Count() const { return static_cast<int>(lines_.size()); }
  bool Empty() const { return lines_.empty(); }
  const std::string& operator[](int index) const { return lines_.at(static_cast<size_t>(index)); }
  std::string& operator[](int index) { return lines_.at(static_cast<size_t>(index)); }
  const std::string& Strings(int index) const { return (*this)[index]; }
  void SetStrings(int index, std::string line) { (*this)[index] = std::move(line); }

  // Appends a line; its index.
  int Add(std::string line);
  void Insert(int index, std::string line);
  void Delete(int index);
  void Clear() { lines_.clear(); }
  void AddStrings(const TvqStringList& other);
  void Assign(const TvqStringList& other) { lines_ = other.lines_; }
  // Index of the first line equal to text (by CaseSensitive), or -1.
  int IndexOf(const std::string& text) const;

  // The lines, each followed by CR LF.
  std::string Text() const;
  // Replaces the lines by text split at CR LF, lone CR and lone LF; a final break adds
  // no empty line.
  void SetText(const std::string& text);

  // Change brackets; kept for callers that batch changes.
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() { --updateCount_; }

  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool value) { caseSensitive_ = value; }

  std::vector<std::string>::iterator begin() { return lines_.begin(); }
  std::vector<std::string>::iterator end() { return lines_.end(); }
  std::vector<std::string>::const_iterator begin() const { return lines_.begin(); }
  std::vector<std::string>::const_iterator end() const { return lines_.end(); }
  std::vector<std::string>& Lines() { return lines_; }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  bool caseSensitive_ = false;
  int updateCount_ = 0;
};

// ASCII-only case-insensitive equality (A-Z against a-z), the rule of every name compare.
bool SameText(const std::string& a, const std::string& b);
