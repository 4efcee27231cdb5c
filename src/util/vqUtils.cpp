/*
 * Provides low-level helpers for raw bytes, lines, words, folders, hexadecimal text, the logon
 * name and date-times. Text goes from a stream through TvqTranslator to AppendText, which splits
 * it into the caller's list; LoadStrings does so in one piece, while AppendStream works in batches
 * and carries over whether the last line is still open. TvqBinaryData owns one heap block or none.
 * The logon name override is kept per thread, and the date-time functions count in days and give 0
 * for what they cannot convert.
 */
#include "util/vqUtils.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include "util/vqTranslator.h"

TvqBinaryData::TvqBinaryData(int32_t size) {
  Allocate(size);
}

TvqBinaryData::~TvqBinaryData() {
  Clear();
}

// Has to match the plain ::operator new in AllocateStorage; delete[] or free on this block would
// be undefined behaviour.
void TvqBinaryData::FreeStorage(uint8_t* block) {
  ::operator delete(block);
}

// The new bytes are uninitialised and must be filled before they are read. A failed allocation
// throws and leaves block as it was.
void TvqBinaryData::AllocateStorage(uint8_t*& block, int32_t size) {
  block = static_cast<uint8_t*>(::operator new(static_cast<size_t>(size)));
}

// Old contents are not carried over. A negative size is refused before Clear, so the object then
// keeps its data. If the allocation throws, Clear has already emptied the object, and dataSize_,
// set last, still says 0.
void TvqBinaryData::Allocate(int32_t size) {
  if (size < 0) {
    throw std::invalid_argument("Negative binary data size");
  }
  Clear();
  if (size > 0) {
    AllocateStorage(data_, size);
  }
  dataSize_ = size;
}

// Resets pointer and size together, so a repeated call finds nothing to free.
void TvqBinaryData::Clear() {
  if (data_ != nullptr) {
    FreeStorage(data_);
    data_ = nullptr;
  }
  dataSize_ = 0;
}

// The size is checked before the cast to int32_t and before Allocate drops the old bytes. An empty
// array leaves data_ null, hence the test around the copy.
void TvqBinaryData::Assign(const TvqByteArray& bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("Binary data too large");
  }
  Allocate(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) {
    std::memcpy(data_, bytes.data(), bytes.size());
  }
}

void TvqBinaryData::ReadFromStream(TvqStream& stream, int64_t count) {
  // A negative count becomes 0 and a larger one is cut to what is left: asking for 100 with 40
  // left reads 40. The size limit comes after this, so a huge count on a short stream is accepted.
  count = std::clamp<int64_t>(count, 0, stream.Remaining());
  if (count > std::numeric_limits<int32_t>::max()) {
    throw std::length_error("Binary data too large");
  }
  Allocate(static_cast<int32_t>(count));
  stream.ReadBuffer(data_, static_cast<size_t>(count));
}

// The size is just an upper bound, which the other overload cuts to the rest of the stream: with
// 100 bytes and position 30 it reads 70.
void TvqBinaryData::ReadFromStream(TvqStream& stream) {
  ReadFromStream(stream, stream.Size());
}

// Changes the visible size alone; the block keeps its full length until Clear. A negative or
// larger size is ignored, as growing could expose bytes outside the block.
void TvqBinaryData::Reduce(int32_t newSize) {
  if (newSize >= 0 && newSize < dataSize_) {
    dataSize_ = newSize;
  }
}

void TvqBinaryData::WriteToStream(TvqStream& stream) const {
  if (dataSize_ > 0) {
    stream.WriteBuffer(data_, static_cast<size_t>(dataSize_));
  }
}

// Joins byte pairs low byte first, whatever the host's byte order, and ignores an odd last byte.
// One closing NUL is dropped, so 41 00 42 00 00 00 gives "AB".
std::u16string TvqBinaryData::AsWideString() const {
  size_t units = static_cast<size_t>(dataSize_) / 2;
  std::u16string text(units, u'\0');
  for (size_t i = 0; i < units; ++i) {
    text[i] = static_cast<char16_t>(data_[2 * i] | (data_[2 * i + 1] << 8));
  }
  if (!text.empty() && text.back() == u'\0') {
    text.pop_back();
  }
  return text;
}

TvqStringsUtils::TvqStringsUtils(TvqStringList& strings, std::string charSet)
    : strings_(strings), charSet_(std::move(charSet)) {}

void TvqStringsUtils::DoProgress(int64_t aBytesProceed, int64_t aTotalBytes) {
  if (OnProgress) {
    OnProgress(this, aBytesProceed, aTotalBytes);
  }
}

namespace {

// Pairs BeginUpdate with EndUpdate even when an exception leaves the scope. Brackets nest:
// LoadStrings holds one while AppendText opens its own.
class TvqUpdateBracket {
 public:
  explicit TvqUpdateBracket(TvqStringList& list) : list_(list) { list_.BeginUpdate(); }
  ~TvqUpdateBracket() { list_.EndUpdate(); }
  TvqUpdateBracket(const TvqUpdateBracket&) = delete;
  TvqUpdateBracket& operator=(const TvqUpdateBracket&) = delete;

 private:
  TvqStringList& list_;
};

// Finds the line breaks of a text from left to right: the next CR and the next LF are each
// found with memchr and kept until passed, so the text is scanned once, at memchr's speed.
// (The library's find_first_of looks each byte up in the set with a call of its own, which
// made splitting a large message most of what retrieving it cost.)
class TvqLineBreakFinder {
 public:
  explicit TvqLineBreakFinder(const std::string& text) : text_(text) {}

  // The position of the next CR or LF from start (never before an earlier start), or the
  // text's size.
  size_t At(size_t start) {
    // A position is searched for again only once start has passed it. In "ab\ncd\r\n" At(0) finds
    // CR at 5 and LF at 2 and gives 2; At(3) keeps the CR, looks for the next LF at 6 and gives 5.
    if (nextCr_ == kUnknown || nextCr_ < start) {
      nextCr_ = Find('\r', start);
    }
    if (nextLf_ == kUnknown || nextLf_ < start) {
      nextLf_ = Find('\n', start);
    }
    return std::min(nextCr_, nextLf_);
  }

 private:
  // start may equal the text's size. The size returned for a missing character is never below a
  // later start, so At does not search for it again.
  size_t Find(char c, size_t start) const {
    const void* hit = std::memchr(text_.data() + start, c, text_.size() - start);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text_.data()) : text_.size();
  }

  // At tests for it separately, since this largest value is never less than start.
  static constexpr size_t kUnknown = static_cast<size_t>(-1);

  const std::string& text_;
  size_t nextCr_ = kUnknown;
  size_t nextLf_ = kUnknown;
};

}  // namespace

// The result is 0 when text is empty or ends with LF, and its size otherwise; AppendStream takes a
// positive result to mean that the last line may go on.
int32_t TvqStringsUtils::AppendText(const std::string& text, bool continueLastLine) {
  if (text.empty()) {
    return 0;
  }
  TvqUpdateBracket bracket(strings_);
  TvqLineBreakFinder breaks(text);
  size_t i = 0;
  while (i < text.size()) {
    size_t end = breaks.At(i);
    if (continueLastLine && !strings_.Empty()) {
      strings_[strings_.Count() - 1].append(text, i, end - i);
    } else {
      strings_.Add(text.substr(i, end - i));
    }
    // Only the first piece may continue a line, also when the list was empty.
    continueLastLine = false;
    // Passes one break, taking CR LF together because CR is tested first. "a\r\n\nb" therefore
    // gives "a", an empty line and "b".
    i = end;
    if (i < text.size() && text[i] == '\r') {
      ++i;
    }
    if (i < text.size() && text[i] == '\n') {
      ++i;
    }
  }
  return text.back() == '\n' ? 0 : static_cast<int32_t>(text.size());
}

int32_t TvqStringsUtils::AppendStream(TvqStream& stream, bool continueLastLine, int32_t limit) {
  int64_t total = stream.Remaining();
  // A batch size of 0 or less, or one not below the total, reads everything in one step.
  int64_t step = batchSize_ <= 0 || batchSize_ >= total ? total : batchSize_;
  std::vector<uint8_t> buffer(static_cast<size_t>(step));
  int64_t readBytes = 0;
  int32_t result = 0;
  bool endedWithCr = false;
  size_t count = stream.Read(buffer.data(), static_cast<size_t>(step));
  while (count > 0) {
    // Reports the bytes of the batches before this one, so the first call gives 0.
    DoProgress(readBytes, total);
    std::string text =
        TvqTranslator::GetString(buffer.data(), static_cast<int32_t>(count), charSet_);
    // NULs become spaces, so text behind one is kept, whereas LoadStrings cuts there.
    std::replace(text.begin(), text.end(), '\0', ' ');
    // A CR at the end of the last batch already ended its line; only its LF may follow.
    if (endedWithCr && (text.empty() || text.front() != '\n')) {
      continueLastLine = false;
    }
    // Remembers a CR LF pair split between batches. After "ab\r" the batch "\ncd" appends nothing
    // to "ab", passes the LF and adds "cd", so no empty line appears between them.
    endedWithCr = !text.empty() && text.back() == '\r';
    result = AppendText(text, continueLastLine);
    readBytes += static_cast<int64_t>(count);
    if (limit > 0) {
      if (readBytes >= limit) {
        break;
      }
      // Keeps later reads within the limit: batches of 100 with a limit of 250 read 100, 100 and
      // 50. The test above makes the difference positive.
      step = std::min<int64_t>(step, limit - readBytes);
    }
    count = stream.Read(buffer.data(), static_cast<size_t>(step));
    continueLastLine = result > 0;
  }
  return result;
}

// Each line counts 2 more for its CR LF, the last one too, so "ab" and an empty line make 6.
int64_t TvqStringsUtils::TextLength() const {
  int64_t length = 0;
  for (const std::string& line : strings_) {
    length += static_cast<int64_t>(line.size()) + 2;
  }
  return length;
}

// Reads and converts the whole rest of the stream before clearing the list, so an exception up to
// then leaves the old lines in place. With nothing left to read it returns early, and the list is
// not touched.
void TvqStringsUtils::LoadStrings(TvqStream& stream) {
  int64_t count = stream.Remaining();
  if (count <= 0) {
    return;
  }
  if (count > std::numeric_limits<int32_t>::max()) {
    throw std::length_error("Text too large");
  }
  std::string text(static_cast<size_t>(count), '\0');
  stream.ReadBuffer(text.data(), text.size());
  if (!charSet_.empty()) {
    text = TvqTranslator::GetString(reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<int32_t>(count), charSet_);
  }
  // Cuts the text at its first NUL; without one, find gives npos and min picks the full size.
  text.resize(std::min(text.find('\0'), text.size()));
  TvqUpdateBracket bracket(strings_);
  strings_.Clear();
  // One slot a line ending in LF (and one for an unfinished last line), so that a large
  // message's list is not copied as it grows.
  strings_.Lines().reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  AppendText(text, false);
}

// The temporary TvqStringsUtils works on the caller's list, which keeps the lines after it is
// gone.
void LoadStringsFromFile(const std::string& fileName, TvqStringList& strings,
                         const std::string& charSet) {
  TvqFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  TvqStringsUtils(strings, charSet).LoadStrings(file);
}

// Counts as TextLength does, for a list that needs no TvqStringsUtils; the sum is kept in 64 bits.
int64_t TextSizeOfLines(const TvqStringList& lines) {
  int64_t length = 0;
  for (const std::string& line : lines) {
    length += static_cast<int64_t>(line.size()) + 2;
  }
  return length;
}

namespace {

// Gives the text's size when nothing but delimiters is left, which the callers take as the end.
size_t SkipDelimiters(const std::string& text, size_t i, const TvqDelimiterSet& delimiters) {
  while (i < text.size() && delimiters.Contains(text[i])) {
    ++i;
  }
  return i;
}

size_t SkipWord(const std::string& text, size_t i, const TvqDelimiterSet& delimiters) {
  while (i < text.size() && !delimiters.Contains(text[i])) {
    ++i;
  }
  return i;
}

}  // namespace

// i stands on the first character of a word or at the end, so runs of delimiters add nothing: ",
// a,,b " with comma and space as delimiters gives 2.
int32_t CountWords(const std::string& text, const TvqDelimiterSet& delimiters) {
  int32_t count = 0;
  size_t i = SkipDelimiters(text, 0, delimiters);
  while (i < text.size()) {
    ++count;
    i = SkipDelimiters(text, SkipWord(text, i, delimiters), delimiters);
  }
  return count;
}

// Words are numbered from 1. For a number past the last word i stops at the text's size, where
// substr still gives an empty string instead of throwing.
std::string WordAt(int32_t number, const std::string& text, const TvqDelimiterSet& delimiters) {
  if (number < 1) {
    return std::string();
  }
  size_t i = SkipDelimiters(text, 0, delimiters);
  for (int32_t n = 1; n < number && i < text.size(); ++n) {
    i = SkipDelimiters(text, SkipWord(text, i, delimiters), delimiters);
  }
  return text.substr(i, SkipWord(text, i, delimiters) - i);
}

// The delimiter is '/'. An empty path stays empty, since adding one would turn it into the root.
std::string EnsureTrailingBackslash(const std::string& path) {
  return path.empty() || path.back() == '/' ? path : path + '/';
}

namespace {

// stat follows symbolic links, so a link to a folder counts; any failure of stat gives false.
bool DirectoryExists(const std::string& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string WithoutTrailingDelimiters(std::string folder) {
  while (!folder.empty() && folder.back() == '/') {
    folder.pop_back();
  }
  return folder;
}

// folder has no trailing delimiter; empty stands for the root or the current folder.
bool ForceFolder(const std::string& folder) {
  // Ends the recursion at the nearest folder that exists. For "/a/b/c" with just "/a" present, the
  // calls go down to "/a", then "/a/b" and "/a/b/c" are made on the way back.
  if (folder.empty() || DirectoryExists(folder)) {
    return true;
  }
  size_t slash = folder.find_last_of('/');
  std::string parent = slash == std::string::npos
                           ? std::string()
                           : WithoutTrailingDelimiters(folder.substr(0, slash));
  // mkdir makes a single level, so the parent has to be there first.
  if (!ForceFolder(parent)) {
    return false;
  }
  // Another thread or process may create the same folder meanwhile.
  return ::mkdir(folder.c_str(), 0777) == 0 || (errno == EEXIST && DirectoryExists(folder));
}

}  // namespace

// A name without a slash lies in the current folder and needs nothing. "a/b/file" makes "a/b",
// while "/file" trims to an empty folder, the root, and succeeds at once.
bool CreateFileFolders(const std::string& fileName) {
  size_t slash = fileName.find_last_of('/');
  if (slash == std::string::npos) {
    return true;
  }
  return ForceFolder(WithoutTrailingDelimiters(fileName.substr(0, slash + 1)));
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHexByte(std::string& text, uint8_t byte) {
  text.push_back(kHexDigits[byte >> 4]);
  text.push_back(kHexDigits[byte & 0x0F]);
}

}  // namespace

// Changes a to z alone, whatever the locale, so bytes from 0x80 up stay as they are.
std::string AsciiUpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

std::string AsciiLowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Accepts both cases; -1 marks a character that is no digit, which HexTextToBytes tests for.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string BytesToHexText(const uint8_t* buffer, int32_t count) {
  std::string text;
  if (count > 0) {
    // The cast comes before the doubling, which could overflow int32_t.
    text.reserve(static_cast<size_t>(count) * 2);
    for (int32_t i = 0; i < count; ++i) {
      AppendHexByte(text, buffer[i]);
    }
  }
  return text;
}

std::string BytesToHexText(const TvqByteArray& bytes, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      text += separator;
    }
    AppendHexByte(text, bytes[i]);
  }
  return text;
}

// An odd number of digits gets a leading zero: "ABC" is read as "0ABC" and gives 0x0A 0xBC. An
// empty text gives no bytes, and a bad pair raises EConvertError.
TvqByteArray HexTextToBytes(const std::string& hex) {
  std::string digits = hex.size() % 2 == 0 ? hex : '0' + hex;
  TvqByteArray bytes(digits.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int high = HexDigitValue(digits[2 * i]);
    int low = HexDigitValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) {
      throw EConvertError("'" + digits.substr(2 * i, 2) + "' is not a valid hexadecimal byte");
    }
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

TvqByteArray ReverseBytes(const TvqByteArray& bytes) {
  return TvqByteArray(bytes.rbegin(), bytes.rend());
}

namespace {

// The impersonated client of this thread; none outside an impersonation.
thread_local std::optional<std::string> logonUserNameOverride;

}  // namespace

// Affects the calling thread alone and lasts until ClearLogonUserNameOverride runs on that same
// thread.
void SetLogonUserNameOverride(std::string name) {
  logonUserNameOverride = std::move(name);
}

void ClearLogonUserNameOverride() {
  logonUserNameOverride.reset();
}

std::string CurrentLogonUserName() {
  // Tests whether an override is set, not whether it has text, so an empty name is returned as it
  // is.
  if (logonUserNameOverride) {
    return *logonUserNameOverride;
  }
  // sysconf gives -1 when it has no limit to suggest; 16384 bytes are then the start.
  long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the buffer was too small, so it doubles until it reaches 1 MiB; from 16384 that
  // takes six doublings.
  while ((rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // getpwuid_r returns 0 with a null found when the user has no entry, so both are tested. The
  // name points into buffer and is copied before that goes away.
  return rc == 0 && found != nullptr ? std::string(found->pw_name) : std::string();
}

namespace {

constexpr double kSecondsPerDay = 86400.0;
// 1970-01-01 as a date-time.
constexpr double kUnixEpochDays = 25569.0;
// 100-ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochFileTime = 116444736000000000;

}  // namespace

// In a zone one hour ahead of UTC, 25569.5 is 43200 local seconds, noon on 1970-01-01; mktime
// gives 39600, and the result is about 25569.4583.
TvqDateTime LocalToUtcTime(TvqDateTime dateTime) {
  double localSeconds = (dateTime - kUnixEpochDays) * kSecondsPerDay;
  double wholeSeconds = std::floor(localSeconds);
  // Rejects NaN, infinities and values far out of range before the cast to time_t, which would be
  // undefined for them.
  if (!std::isfinite(wholeSeconds) || std::fabs(wholeSeconds) > 1e15) {
    return 0;
  }
  // The wall-clock fields of the local time, then the zone rules for them.
  auto asIfUtc = static_cast<time_t>(wholeSeconds);
  struct tm fields {};
  if (::gmtime_r(&asIfUtc, &fields) == nullptr) {
    return 0;
  }
  // Lets mktime decide whether daylight saving time applies to this date.
  fields.tm_isdst = -1;
  time_t utc = ::mktime(&fields);
  if (utc == static_cast<time_t>(-1)) {
    return 0;
  }
  // The fields hold whole seconds, so the fraction set aside by floor is added back here.
  return (static_cast<double>(utc) + (localSeconds - wholeSeconds)) / kSecondsPerDay +
         kUnixEpochDays;
}

TvqDateTime FileTimeToLocalDateTime(int64_t fileTime) {
  if (fileTime < 0) {
    return 0;
  }
  int64_t milliseconds = (fileTime - kUnixEpochFileTime) / 10000;
  // Rounds down for times before 1970, where integer division rounds toward zero: -1500
  // milliseconds give -2 seconds and a remainder of 500, never a negative one.
  int64_t seconds = milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0);
  int64_t millisecond = milliseconds - seconds * 1000;
  auto utc = static_cast<time_t>(seconds);
  struct tm fields {};
  if (::localtime_r(&utc, &fields) == nullptr) {
    return 0;
  }
  // tm_gmtoff is the offset from UTC in force at that very moment, daylight saving included, so
  // adding it gives local seconds.
  double localSeconds =
      static_cast<double>(seconds + fields.tm_gmtoff) + static_cast<double>(millisecond) / 1000.0;
  return localSeconds / kSecondsPerDay + kUnixEpochDays;
}
