#pragma once

// The calling thread's message pump: what a thread that owns a window runs while it waits,
// so that its window stays responsive. Threads without one just wait.
class TvqMessagePump {
 public:
  virtual ~TvqMessagePump() = default;
  // Dispatches every message waiting for this thread; returns without blocking.
  virtual void ProcessMessages() = 0;
};

// Registers (or, with nullptr, removes) the pump of the calling thread. The pump is borrowed:
// it must outlive its registration.
void SetThreadMessagePump(TvqMessagePump* pump);
// The calling thread's pump, or nullptr.
TvqMessagePump* ThreadMessagePump();

// How often a waiting thread with a pump dispatches its messages.
inline constexpr unsigned kMessagePumpSliceMs = 10;
