#pragma once

#include <cstdint>
#include <functional>

// The common base of objects that raise events: the Sender of every event.
class TvqObject {
 public:
  TvqObject() = default;
  virtual ~TvqObject() = default;
};

// A plain notification: Sender only.
using TvqNotifyEvent = std::function<void(TvqObject* sender)>;

// Progress of a transfer: bytes moved so far of a total (0 when unknown).
using TvqProgressEvent =
    std::function<void(TvqObject* sender, int64_t aBytesProceed, int64_t aTotalBytes)>;
