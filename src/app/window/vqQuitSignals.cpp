#include "app/window/vqQuitSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

#include "platform/vqException.h"

namespace {

// The handler reads it: only a lock-free atomic may be read in a signal handler.
static_assert(std::atomic<int>::is_always_lock_free);

// The pipe's write end for the handler. Made once and never closed: a handler that runs on
// another thread while the handlers are being put back never writes to a reused number.
std::atomic<int> quitPipeWrite{-1};
int quitPipeRead = -1;

// Any thread of the process may run it: write(2) alone is safe there, and errno is the
// interrupted code's.
void OnQuitSignal(int) {
  const int saved = errno;
  // A full pipe already holds a wake-up: the byte may be lost.
  [[maybe_unused]] const ssize_t written = ::write(quitPipeWrite.load(), "q", 1);
  errno = saved;
}

// Empties the pipe, which is non-blocking.
void DrainQuitPipe() {
  char bytes[64];
  while (::read(quitPipeRead, bytes, sizeof(bytes)) > 0) {
  }
}

}  // namespace

TvqQuitSignals::TvqQuitSignals(std::function<void()> onQuit) : onQuit_(std::move(onQuit)) {
  if (quitPipeRead < 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      RaiseLastOSError("pipe2");
    }
    quitPipeRead = ends[0];
    quitPipeWrite.store(ends[1]);
  }
  // A signal that came after an earlier instance's last read is not this one's.
  DrainQuitPipe();
  notifier_ = new QSocketNotifier(quitPipeRead, QSocketNotifier::Read, this);
  QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { Received(); });
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &oldInt_) != 0) {
    RaiseLastOSError("sigaction");
  }
  if (::sigaction(SIGTERM, &action, &oldTerm_) != 0) {
    const int error = errno;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    RaiseOSError(error, "sigaction");
  }
}

TvqQuitSignals::~TvqQuitSignals() {
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
}

void TvqQuitSignals::Received() {
  // Signals that came together, or while the last onQuit ran, call it once.
  DrainQuitPipe();
  onQuit_();
}
