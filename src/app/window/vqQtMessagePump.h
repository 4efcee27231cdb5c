#pragma once

#include "platform/vqMessagePump.h"

// The window thread's pump while the server starts: paints and log batches go on, input
// waits until the start is over, so that no click can start or stop the server meanwhile.
class TvqQtMessagePump : public TvqMessagePump {
 public:
  void ProcessMessages() override;
};
