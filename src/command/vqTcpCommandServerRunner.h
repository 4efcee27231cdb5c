#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "command/vqTcpCommandServerHandlers.h"
#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"

// The command runner of one connection: the input waiting to run, the thread that runs it,
// the replies held back while it runs, a reply given later, a close put off for it and the
// reads held for its bounds. The command server asks it when the connection reads
// (WantsInput), runs (Claim), writes (the held-back replies) and may close (Owes,
// DeferClose). Every operation runs inside the connection's Lock, the section it is given.
class TvqCommandRunner {
 public:
  // Input received and waiting for its turn (parsed or not) is held to these marks, in bytes
  // as received: reads stop above the high one and resume at the low one.
  static constexpr int64_t kInputHighMark = 64 * 1024;
  static constexpr int64_t kInputLowMark = 16 * 1024;

  // Parsed input waiting for its turn, with the handler that parsed it kept alive.
  struct Input {
    std::shared_ptr<TvqProcessDataHandler> handler;
    std::unique_ptr<TvqProcessDataContext> context;
    // The handler's overflow, taken when this input was parsed: it belongs to this input,
    // not to the earlier ones still waiting.
    bool overflow = false;
    // Bytes of received input it stands for.
    int64_t bytes = 0;
  };

  explicit TvqCommandRunner(TvqCriticalSection& lock) : lock_(lock) {}
  TvqCommandRunner(const TvqCommandRunner&) = delete;
  TvqCommandRunner& operator=(const TvqCommandRunner&) = delete;

  void Queue(Input input);
  // The input that runs next, or nullptr. Other threads only append, which leaves the
  // reference valid while the runner uses it outside the lock.
  Input* Front();
  void Pop();
  // Drops the queued input after the first keep entries.
  void Drop(size_t keep);
  // Takes the parsed input behind the front that handler parsed, in order; overflows stay.
  std::list<Input> TakeParsedBy(const TvqProcessDataHandler* handler);
  // Queues input right behind the front, ahead of the input waiting there.
  void QueueNext(Input input);
  bool HasInput();
  int64_t QueuedBytes();
  // The bytes the handler's buffer kept at its last parse (an unfinished line).
  void SetKeptTail(int64_t bytes);

  // The calling thread becomes the runner when nobody runs, input waits and mayRun.
  bool Claim(bool mayRun);
  // The runner stops; true when a close was put off for it, whose kind goes to notifyPeer.
  bool Release(bool& notifyPeer);
  // Another thread runs the connection's input now.
  bool RunByOther();
  // Puts a close asked for by another thread off while the runner works (the first
  // request's kind holds); false when nobody else runs and the caller closes now.
  bool DeferClose(bool notifyPeer);

  // While the runner works, single-line replies gather here and leave in one write when it
  // stops (or before anything else is written), so a pipelined burst costs one send.
  bool Corking();
  std::string& Corked();
  std::string TakeCorked();

  // The running command gives its reply later: the commands after it wait.
  void DeferReply();
  // Clears the deferral; false when there was none.
  bool TakeDeferredReply();
  bool ReplyDeferred();

  // The next command waits until the output made before it has left: it does not start,
  // nor does the runner run, until AwaitsOutput finds it gone.
  void AwaitOutput();
  // The runner waits for output; drained: the output it waits for has left (ends the wait).
  bool AwaitsOutput(bool drained);

  // Output is owed to the peer for the input: replies held back or deferred, a command
  // running, or (unless closing, which drops it) input still to run.
  bool Owes(bool closing);
  // The queued input, with what the handler's buffer of bufferSize bytes holds beyond its
  // kept tail, is within the marks.
  bool WantsInput(int64_t bufferSize);

 private:
  void AssertHeld() VQ_ASSERT_CAPABILITY(lock_) {}

  TvqCriticalSection& lock_;
  // A list, as an empty deque already holds a block of its own in every idle connection.
  std::list<Input> input_ VQ_GUARDED_BY(lock_);
  int64_t queuedBytes_ VQ_GUARDED_BY(lock_) = 0;
  int64_t keptTail_ VQ_GUARDED_BY(lock_) = 0;
  bool inputHeld_ VQ_GUARDED_BY(lock_) = false;
  // The thread that runs the input now; empty when none does.
  std::thread::id runner_ VQ_GUARDED_BY(lock_);
  bool replyDeferred_ VQ_GUARDED_BY(lock_) = false;
  bool awaitingOutput_ VQ_GUARDED_BY(lock_) = false;
  bool closeDeferred_ VQ_GUARDED_BY(lock_) = false;
  bool closeNotifyPeer_ VQ_GUARDED_BY(lock_) = false;
  bool corking_ VQ_GUARDED_BY(lock_) = false;
  std::string corked_ VQ_GUARDED_BY(lock_);
};
