/*
 * Implements byte streams over memory and over files. The base class builds its exact reads,
 * writes and copies on the virtual Read, Write, Size and Seek, so a short count from either stream
 * becomes an EStreamError there. A memory stream keeps its own position beside its bytes, while a
 * file stream leaves the position to the kernel and takes its share lock when it opens a file by
 * name.
 */
#include "platform/vqStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int64_t TvqStream::Remaining() {
  int64_t position = Position();
  int64_t size = Size();
  return position < size ? size - position : 0;
}

void TvqStream::ReadBuffer(void* buffer, size_t count) {
  if (count != 0 && Read(buffer, count) != count) {
    throw EStreamError("Stream read error");
  }
}

void TvqStream::WriteBuffer(const void* buffer, size_t count) {
  if (count != 0 && Write(buffer, count) != count) {
    throw EStreamError("Stream write error");
  }
}

int64_t TvqStream::CopyFrom(TvqStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr size_t kChunk = 64 * 1024;
  // At most 64 KiB is held at once: 150000 bytes go as 65536, 65536 and 18928. A source that ends
  // early makes ReadBuffer throw, with the earlier chunks already written.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(count, kChunk)));
  int64_t copied = 0;
  while (copied < count) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count - copied, kChunk));
    source.ReadBuffer(buffer.data(), chunk);
    WriteBuffer(buffer.data(), chunk);
    copied += static_cast<int64_t>(chunk);
  }
  return copied;
}

size_t TvqMemoryStream::Read(void* buffer, size_t count) {
  int64_t size = Size();
  if (position_ >= size || count == 0) {
    return 0;
  }
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size - position_));
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += static_cast<int64_t>(n);
  return n;
}

size_t TvqMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) {
    return 0;
  }
  // With position 10 in a 4-byte stream and 3 bytes to write, end is 13 and resize zero-fills
  // bytes 4 to 9.
  size_t end = static_cast<size_t>(position_) + count;
  if (end > data_.size()) {
    data_.resize(end);
  }
  std::memcpy(data_.data() + position_, buffer, count);
  position_ = static_cast<int64_t>(end);
  return count;
}

int64_t TvqMemoryStream::Seek(int64_t offset, TvqSeekOrigin origin) {
  int64_t base = origin == TvqSeekOrigin::soBeginning ? 0
                 : origin == TvqSeekOrigin::soCurrent ? position_
                                                      : Size();
  // In a 10-byte stream, -4 from the end gives 6 and -20 gives 0; a position past the end is kept.
  position_ = std::max<int64_t>(0, base + offset);
  return position_;
}

void TvqMemoryStream::SetSize(int64_t size) {
  data_.resize(static_cast<size_t>(std::max<int64_t>(0, size)));
  if (position_ > Size()) {
    position_ = Size();
  }
}

void TvqMemoryStream::Clear() {
  // Swapping with an empty vector releases the allocation, which clear() would keep.
  std::vector<uint8_t>().swap(data_);
  position_ = 0;
}

TvqFileStream::TvqFileStream(const std::string& fileName, uint32_t mode) : fileName_(fileName) {
  int flags = O_CLOEXEC;
  int lock = 0;
  uint32_t share = mode & 0x00F0;
  if ((mode & 0xFF00) == fmCreate) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else if ((mode & 0x0003) == fmOpenWrite) {
    flags |= O_WRONLY;
  } else if ((mode & 0x0003) == fmOpenReadWrite) {
    flags |= O_RDWR;
  } else {
    flags |= O_RDONLY;
  }
  bool writes = (flags & (O_WRONLY | O_RDWR)) != 0;
  // fmOpenRead with no share mode, or with fmShareDenyNone, takes no lock at all.
  if (share == fmShareDenyWrite) {
    lock = LOCK_SH;
  } else if (share == fmShareExclusive || (writes && share != fmShareDenyNone)) {
    lock = LOCK_EX;
  }
  // O_TRUNC must wait for the lock, so a created file is truncated only once it is ours.
  bool truncate = (flags & O_TRUNC) != 0;
  fd_ = ::open(fileName.c_str(), flags & ~O_TRUNC, 0644);
  if (fd_ < 0) {
    int error = errno;
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + OSErrorText(error), error);
  }
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
  if (lock != 0 && ::flock(fd_, lock | LOCK_NB) != 0) {
    // errno is saved before close can change it. The descriptor is closed here because a
    // constructor that throws gets no destructor call.
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + OSErrorText(error), error);
  }
  if (truncate && ::ftruncate(fd_, 0) != 0) {
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw EFOpenError("Cannot create file \"" + fileName + "\". " + OSErrorText(error), error);
  }
}

TvqFileStream::~TvqFileStream() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

size_t TvqFileStream::Read(void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, count - done);
    // A signal that arrives before any byte moved is retried; end of file or another error ends
    // the loop with the count so far.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t TvqFileStream::Write(const void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Leaves a short count, which WriteBuffer reports as an error.
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

int64_t TvqFileStream::Seek(int64_t offset, TvqSeekOrigin origin) {
  int whence = origin == TvqSeekOrigin::soBeginning ? SEEK_SET
               : origin == TvqSeekOrigin::soCurrent ? SEEK_CUR
                                                    : SEEK_END;
  off_t result = ::lseek(fd_, offset, whence);
  // lseek refuses a target before 0 and keeps the old offset, so a second call moves to the start.
  if (result < 0) {
    result = ::lseek(fd_, 0, SEEK_SET);
  }
  return result;
}

int64_t TvqFileStream::Size() const {
  struct stat st {};
  // A failed fstat reads as size 0.
  return ::fstat(fd_, &st) == 0 ? st.st_size : 0;
}

void TvqFileStream::SetSize(int64_t size) {
  if (::ftruncate(fd_, size) != 0) {
    RaiseLastOSError("Cannot set the size of \"" + fileName_ + "\"");
  }
}
