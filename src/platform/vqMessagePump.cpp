/*
 * Keeps one borrowed pump pointer per thread; unregistered threads read nullptr.
 */
#include "platform/vqMessagePump.h"

namespace {
thread_local TvqMessagePump* threadPump = nullptr;
}

void SetThreadMessagePump(TvqMessagePump* pump) {
  threadPump = pump;
}

TvqMessagePump* ThreadMessagePump() {
  return threadPump;
}
