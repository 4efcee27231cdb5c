#pragma once

#include <cstddef>
#include <cstdint>

namespace sspi {

// TLS record framing, read before the TLS library sees a byte: the provider decides from it
// whether input is a whole record, so that it never hands the library a byte twice.
inline constexpr size_t kTlsRecordHeaderSize = 5;
// The largest plaintext fragment, and the largest record body any version allows (the
// fragment plus the expansion TLS 1.2 permits).
inline constexpr size_t kTlsMaxFragment = 16384;
inline constexpr size_t kTlsMaxRecordBody = kTlsMaxFragment + 2048;

enum class TvqRecordScan : uint8_t {
  rsWhole,       // a whole record; its size is known
  rsIncomplete,  // a record has begun; missing tells how many bytes it still needs
  rsInvalid,     // not a TLS record: bad type, version or length
};

struct TvqRecordInfo {
  TvqRecordScan scan;
  uint8_t type;
  size_t size;     // header and body, when whole
  size_t missing;  // bytes still needed, when incomplete (at least 1)
};

// The record at the start of size bytes of data.
TvqRecordInfo ScanRecord(const uint8_t* data, size_t size);

// The length of the whole records at the start of data, and whether an invalid record
// follows them.
struct TvqRecordRun {
  size_t wholeBytes;
  bool invalid;
};
TvqRecordRun ScanWholeRecords(const uint8_t* data, size_t size);

}  // namespace sspi
