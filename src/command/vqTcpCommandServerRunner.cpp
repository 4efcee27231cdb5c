#include "command/vqTcpCommandServerRunner.h"

#include <algorithm>
#include <iterator>
#include <utility>

// Each operation states the lock its caller holds (the connection's Lock): the analysis
// then checks every use of the state inside.

void TvqCommandRunner::Queue(Input input) {
  AssertHeld();
  queuedBytes_ += input.bytes;
  input_.push_back(std::move(input));
}

TvqCommandRunner::Input* TvqCommandRunner::Front() {
  AssertHeld();
  return input_.empty() ? nullptr : &input_.front();
}

// Needs a non-empty queue, since front() is read without a test. It destroys the entry Front
// pointed to, so the runner must be done with that pointer.
void TvqCommandRunner::Pop() {
  AssertHeld();
  queuedBytes_ -= input_.front().bytes;
  input_.pop_front();
}

void TvqCommandRunner::Drop(size_t keep) {
  AssertHeld();
  while (input_.size() > keep) {
    queuedBytes_ -= input_.back().bytes;
    input_.pop_back();
  }
}

std::list<TvqCommandRunner::Input> TvqCommandRunner::TakeParsedBy(
    const TvqProcessDataHandler* handler) {
  AssertHeld();
  std::list<Input> taken;
  // The walk starts at the second entry because the runner may be using the front outside the
  // lock.
  for (auto it = input_.empty() ? input_.end() : std::next(input_.begin()); it != input_.end();) {
    // Taken before the splice, which moves the node into taken; stepping on from it afterwards
    // would walk the wrong list.
    const auto next = std::next(it);
    if (it->handler.get() == handler && it->context) {
      queuedBytes_ -= it->bytes;
      taken.splice(taken.end(), input_, it);
    }
    it = next;
  }
  return taken;
}

void TvqCommandRunner::QueueNext(Input input) {
  AssertHeld();
  queuedBytes_ += input.bytes;
  // A list insert moves no existing entry, so a pointer from Front stays valid.
  input_.insert(input_.empty() ? input_.end() : std::next(input_.begin()), std::move(input));
}

bool TvqCommandRunner::HasInput() {
  AssertHeld();
  return !input_.empty();
}

int64_t TvqCommandRunner::QueuedBytes() {
  AssertHeld();
  return queuedBytes_;
}

void TvqCommandRunner::SetKeptTail(int64_t bytes) {
  AssertHeld();
  keptTail_ = bytes;
}

bool TvqCommandRunner::Claim(bool mayRun) {
  AssertHeld();
  // A thread that already runs the input is refused too, so a nested call cannot start a second
  // run.
  if (runner_ != std::thread::id() || input_.empty() || !mayRun) {
    return false;
  }
  runner_ = std::this_thread::get_id();
  corking_ = true;
  return true;
}

bool TvqCommandRunner::Release(bool& notifyPeer) {
  AssertHeld();
  runner_ = std::thread::id();
  corking_ = false;
  notifyPeer = closeNotifyPeer_;
  // Reading also clears the request, so a put-off close is reported by one Release.
  return std::exchange(closeDeferred_, false);
}

bool TvqCommandRunner::RunByOther() {
  AssertHeld();
  return runner_ != std::thread::id() && runner_ != std::this_thread::get_id();
}

bool TvqCommandRunner::DeferClose(bool notifyPeer) {
  AssertHeld();
  if (!RunByOther()) {
    return false;
  }
  if (!closeDeferred_) {
    closeDeferred_ = true;
    closeNotifyPeer_ = notifyPeer;
  }
  return true;
}

bool TvqCommandRunner::Corking() {
  AssertHeld();
  return corking_;
}

std::string& TvqCommandRunner::Corked() {
  AssertHeld();
  return corked_;
}

std::string TvqCommandRunner::TakeCorked() {
  AssertHeld();
  return std::exchange(corked_, std::string());
}

void TvqCommandRunner::DeferReply() {
  AssertHeld();
  replyDeferred_ = true;
}

bool TvqCommandRunner::TakeDeferredReply() {
  AssertHeld();
  return std::exchange(replyDeferred_, false);
}

bool TvqCommandRunner::ReplyDeferred() {
  AssertHeld();
  return replyDeferred_;
}

void TvqCommandRunner::AwaitOutput() {
  AssertHeld();
  awaitingOutput_ = true;
}

bool TvqCommandRunner::AwaitsOutput(bool drained) {
  AssertHeld();
  if (drained) {
    awaitingOutput_ = false;
  }
  return awaitingOutput_;
}

bool TvqCommandRunner::Owes(bool closing) {
  AssertHeld();
  if (!corked_.empty() || replyDeferred_ || runner_ != std::thread::id()) {
    return true;
  }
  // After the peer's end of input the commands it sent before still run and are answered.
  return !input_.empty() && !closing;
}

bool TvqCommandRunner::WantsInput(int64_t bufferSize) {
  AssertHeld();
  // What a read step has just added to the handler's buffer counts before it is parsed, and
  // so does input the handler holds for a step; the unfinished line kept from earlier reads
  // does not (MaxDataSize bounds it).
  const int64_t held = queuedBytes_ + std::max<int64_t>(bufferSize - keptTail_, 0);
  if (held > kInputHighMark) {
    inputHeld_ = true;
  } else if (held <= kInputLowMark) {
    inputHeld_ = false;
  }
  return !inputHeld_;
}
