/*
 * Finds TLS record boundaries in raw bytes from the five-byte header alone, without decoding the
 * body. ScanWholeRecords steps ScanRecord through a buffer, giving the length of its whole records
 * and whether it stopped at bytes that cannot be a record.
 */
#include "platform/sspi/vqTlsRecord.h"

namespace sspi {

namespace {

constexpr uint8_t kFirstContentType = 20;  // change_cipher_spec
constexpr uint8_t kLastContentType = 24;   // heartbeat

}  // namespace

TvqRecordInfo ScanRecord(const uint8_t* data, size_t size) {
  TvqRecordInfo info{TvqRecordScan::rsIncomplete, 0, 0, 0};
  if (size >= 1) {
    info.type = data[0];
    if (info.type < kFirstContentType || info.type > kLastContentType) {
      info.scan = TvqRecordScan::rsInvalid;
      return info;
    }
  }
  // Record versions are 3.x; SSL 2 hellos and plain text fail here.
  if (size >= 2 && data[1] != 3) {
    info.scan = TvqRecordScan::rsInvalid;
    return info;
  }
  // Until the header is complete the body length is unknown, so missing counts only to the
  // header's end: with 2 bytes in, it is 3.
  if (size < kTlsRecordHeaderSize) {
    info.missing = kTlsRecordHeaderSize - size;
    return info;
  }
  // The length is big-endian: 0x01 0x2C gives 300, so the record takes 305 bytes.
  size_t body = (static_cast<size_t>(data[3]) << 8) | data[4];
  if (body > kTlsMaxRecordBody) {
    info.scan = TvqRecordScan::rsInvalid;
    return info;
  }
  info.size = kTlsRecordHeaderSize + body;
  if (size < info.size) {
    info.missing = info.size - size;
    return info;
  }
  info.scan = TvqRecordScan::rsWhole;
  return info;
}

TvqRecordRun ScanWholeRecords(const uint8_t* data, size_t size) {
  TvqRecordRun run{0, false};
  while (run.wholeBytes < size) {
    TvqRecordInfo info = ScanRecord(data + run.wholeBytes, size - run.wholeBytes);
    if (info.scan == TvqRecordScan::rsInvalid) {
      run.invalid = true;
      break;
    }
    if (info.scan == TvqRecordScan::rsIncomplete) {
      break;
    }
    run.wholeBytes += info.size;
  }
  return run;
}

}  // namespace sspi
