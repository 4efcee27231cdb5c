#include "platform/vqThread.h"

#include <cassert>

TvqThread::~TvqThread() {
  // The derived destructor must have joined; joining here would race with its members.
  assert(!thread_.joinable());
  if (thread_.joinable()) {
    thread_.detach();
  }
}

void TvqThread::Start() {
  assert(!thread_.joinable());
  thread_ = std::thread([this] {
    id_.store(std::this_thread::get_id());
    Execute();
  });
}

void TvqThread::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}
