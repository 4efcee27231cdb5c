#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/vqException.h"

enum class TvqSeekOrigin { soBeginning, soCurrent, soEnd };

// A read or write that moved fewer bytes than it had to.
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

// A byte stream with a position. The position may be set anywhere from 0 on, past the end
// too: reads there return 0 bytes, writes there first fill the gap with zero bytes.
class TvqStream {
 public:
  TvqStream() = default;
  TvqStream(const TvqStream&) = delete;
  TvqStream& operator=(const TvqStream&) = delete;
  virtual ~TvqStream() = default;

  // Up to count bytes from the position; the number read.
  virtual size_t Read(void* buffer, size_t count) = 0;
  // count bytes at the position; the number written.
  virtual size_t Write(const void* buffer, size_t count) = 0;
  // The new position; a position before 0 becomes 0.
  virtual int64_t Seek(int64_t offset, TvqSeekOrigin origin) = 0;
  virtual int64_t Size() const = 0;
  virtual void SetSize(int64_t size) = 0;

  int64_t Position() { return Seek(0, TvqSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TvqSeekOrigin::soBeginning); }
  // Bytes between the position and the end (0 when the position is past it).
  int64_t Remaining();

  // As Read and Write, raising EStreamError when fewer than count bytes move.
  void ReadBuffer(void* buffer, size_t count);
  void WriteBuffer(const void* buffer, size_t count);
  void WriteString(const std::string& bytes) { WriteBuffer(bytes.data(), bytes.size()); }

  // Copies count bytes from source's position (count 0: the whole of source, from its
  // start); the number copied.
  int64_t CopyFrom(TvqStream& source, int64_t count);
};

// A stream held in memory, growing as it is written.
class TvqMemoryStream : public TvqStream {
 public:
  TvqMemoryStream() = default;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TvqSeekOrigin origin) override;
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t size) override;

  // Empties the stream and gives its memory back.
  void Clear();
  uint8_t* Memory() { return data_.data(); }
  const uint8_t* Memory() const { return data_.data(); }
  // The whole contents as bytes.
  std::string DataString() const { return std::string(data_.begin(), data_.end()); }

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

// Open modes of a file stream: one access mode, optionally or-ed with one share mode.
enum : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,  // create or truncate, read and write
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyNone = 0x0040,
};

// A stream over a file. Share modes are kept with advisory locks among the streams of
// every process that uses them: fmShareDenyWrite takes a shared lock (other readers may
// open the file, writers may not), fmShareExclusive and the write modes an exclusive one.
// Opening fails with EFOpenError when the file cannot be opened or the lock is held.
class TvqFileStream : public TvqStream {
 public:
  TvqFileStream(const std::string& fileName, uint32_t mode);
  // Takes over fd, a file already opened (and checked) by the caller; fileName names it in
  // errors.
  TvqFileStream(int fd, std::string fileName) : fileName_(std::move(fileName)), fd_(fd) {}
  ~TvqFileStream() override;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TvqSeekOrigin origin) override;
  int64_t Size() const override;
  void SetSize(int64_t size) override;

  const std::string& FileName() const { return fileName_; }
  int Handle() const { return fd_; }

 private:
  std::string fileName_;
  int fd_ = -1;
};
