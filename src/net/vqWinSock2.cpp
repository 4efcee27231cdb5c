#include "net/vqWinSock2.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/vqException.h"
#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"

namespace {

// The table is searched both ways, so row order matters. EINPROGRESS becomes WSAEWOULDBLOCK, yet
// the text of WSAEWOULDBLOCK is that of EAGAIN, whose row comes first.
struct ErrnoMapping {
  int errorNumber;
  int32_t code;
  // False for entries that only lend their text to a code no errno maps to.
  bool fromErrno;
};

// The first entry of a code gives its text.
constexpr ErrnoMapping kErrnoMap[] = {
    {EINTR, WSAEINTR, true},
    {EBADF, WSAEBADF, true},
    {EACCES, WSAEACCES, true},
    {EPERM, WSAEACCES, true},
    {EFAULT, WSAEFAULT, true},
    {EINVAL, WSAEINVAL, true},
    {EMFILE, WSAEMFILE, true},
    {ENFILE, WSAEMFILE, true},
    {EAGAIN, WSAEWOULDBLOCK, true},
    // A non-blocking connect under way is reported as would-block by the socket library.
    {EINPROGRESS, WSAEWOULDBLOCK, true},
    {EINPROGRESS, WSAEINPROGRESS, false},
    {EALREADY, WSAEALREADY, true},
    {ENOTSOCK, WSAENOTSOCK, true},
    {EDESTADDRREQ, WSAEDESTADDRREQ, true},
    {EMSGSIZE, WSAEMSGSIZE, true},
    {EPROTOTYPE, WSAEPROTOTYPE, true},
    {ENOPROTOOPT, WSAENOPROTOOPT, true},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT, true},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT, true},
    {EOPNOTSUPP, WSAEOPNOTSUPP, true},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT, true},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT, true},
    {EADDRINUSE, WSAEADDRINUSE, true},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL, true},
    {ENETDOWN, WSAENETDOWN, true},
    {ENETUNREACH, WSAENETUNREACH, true},
    {ENETRESET, WSAENETRESET, true},
    {ECONNABORTED, WSAECONNABORTED, true},
    {ECONNRESET, WSAECONNRESET, true},
    // A send to a peer that is gone: the connection was reset.
    {EPIPE, WSAECONNRESET, true},
    {ENOBUFS, WSAENOBUFS, true},
    {EISCONN, WSAEISCONN, true},
    {ENOTCONN, WSAENOTCONN, true},
    {ESHUTDOWN, WSAESHUTDOWN, true},
    {ETOOMANYREFS, WSAETOOMANYREFS, true},
    {ETIMEDOUT, WSAETIMEDOUT, true},
    {ECONNREFUSED, WSAECONNREFUSED, true},
    {ELOOP, WSAELOOP, true},
    {ENAMETOOLONG, WSAENAMETOOLONG, true},
    {EHOSTDOWN, WSAEHOSTDOWN, true},
    {EHOSTUNREACH, WSAEHOSTUNREACH, true},
    {ENOTEMPTY, WSAENOTEMPTY, true},
    {EUSERS, WSAEUSERS, true},
    {EDQUOT, WSAEDQUOT, true},
    {ESTALE, WSAESTALE, true},
    {EREMOTE, WSAEREMOTE, true},
    {ESHUTDOWN, WSAEDISCON, false},
};

// The resolver's EAI codes are numbered apart from errno, hence a table of their own. Codes that
// also stand in kErrnoMap, such as WSAEINVAL, take their text from there, because SystemErrorText
// looks there first.
struct ResolverMapping {
  int resolverCode;
  int32_t code;
};

// The first entry of a code gives its text.
constexpr ResolverMapping kResolverMap[] = {
    {EAI_NONAME, WSAHOST_NOT_FOUND},    {EAI_AGAIN, WSATRY_AGAIN},
    {EAI_FAIL, WSANO_RECOVERY},         {EAI_NODATA, WSANO_DATA},
    {EAI_ADDRFAMILY, WSANO_DATA},       {EAI_FAMILY, WSAEAFNOSUPPORT},
    {EAI_SOCKTYPE, WSAESOCKTNOSUPPORT}, {EAI_BADFLAGS, WSAEINVAL},
    {EAI_SERVICE, WSATYPE_NOT_FOUND},   {EAI_MEMORY, WSAENOBUFS},
};

// Per thread, so that a failure on one thread cannot replace the code another is about to read.
thread_local int32_t lastError = 0;
// Start-ups not yet matched by a clean-up. The socket calls below do not consult it.
std::atomic<int> startupCount{0};

// Must directly follow the failed call, before anything else can change errno.
void SetLastFromErrno() {
  lastError = WSAErrorFromErrno(errno);
}

// Without the cast, bytes above 0x7F would be negative where char is signed, and UTF-8 letters
// would be trimmed as blanks.
bool IsBlankOrControl(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

std::string Trim(const std::string& text) {
  auto first = std::find_if_not(text.begin(), text.end(), IsBlankOrControl);
  // base() yields the position just past the last character kept. For " ab\n" the range is 1 to 3;
  // for an all-blank text first is the end and last the beginning, so the result is empty.
  auto last = std::find_if_not(text.rbegin(), text.rend(), IsBlankOrControl).base();
  return first < last ? std::string(first, last) : std::string();
}

// The late-bound part of the binding: the address resolver, which a host may lack (the
// socket calls themselves are linked in). Entries are written only under the lock and read
// without it (atomics), so a first use from several threads resolves them once.
class TvqSocketBinding {
 public:
  using GetAddrInfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  using FreeAddrInfoFn = void (*)(addrinfo*);

  static TvqSocketBinding& Instance() {
    static TvqSocketBinding binding;
    return binding;
  }

  void LoadResolver() {
    if (resolverLoaded_.load(std::memory_order_acquire)) {
      return;
    }
    TvqMutexLock guard(lock_);
    if (resolverLoaded_.load(std::memory_order_relaxed)) {
      return;
    }
    if (!resolverAbsent_) {
      getAddrInfo_.store(&::getaddrinfo, std::memory_order_relaxed);
      freeAddrInfo_.store(&::freeaddrinfo, std::memory_order_relaxed);
    }
    resolverLoaded_.store(true, std::memory_order_release);
  }

  void SetResolverAbsent(bool absent) {
    TvqMutexLock guard(lock_);
    resolverAbsent_ = absent;
    getAddrInfo_.store(nullptr, std::memory_order_relaxed);
    freeAddrInfo_.store(nullptr, std::memory_order_relaxed);
    resolverLoaded_.store(false, std::memory_order_release);
  }

  // Null while the resolver is marked absent; callers must test for it.
  GetAddrInfoFn GetAddrInfo() {
    LoadResolver();
    return getAddrInfo_.load(std::memory_order_relaxed);
  }
  FreeAddrInfoFn FreeAddrInfo() {
    LoadResolver();
    return freeAddrInfo_.load(std::memory_order_relaxed);
  }

 private:
  TvqMutex lock_;
  std::atomic<bool> resolverLoaded_{false};
  bool resolverAbsent_ VQ_GUARDED_BY(lock_) = false;
  std::atomic<GetAddrInfoFn> getAddrInfo_{nullptr};
  std::atomic<FreeAddrInfoFn> freeAddrInfo_{nullptr};
};

// One record of a resolver result as the binding hands it out: the record and its address
// in one allocation, the record first so that the one converts to the other.
struct TvqAddrInfoNode {
  TAddrInfo info;
  TSockAddrStorage address;
};

// Our record to the host's; false (last error set) for a family the host does not know.
bool ToHostAddress(const TSockAddr* address, int length, sockaddr_storage& host,
                   socklen_t& hostLength) {
  // The record must at least hold the family field, which is read below, and must fit the host's
  // storage.
  if (address == nullptr || length < static_cast<int>(sizeof(uint16_t)) ||
      static_cast<size_t>(length) > sizeof host) {
    lastError = WSAEFAULT;
    return false;
  }
  std::memset(&host, 0, sizeof host);
  // Port and address bytes pass through as they are, so our records must share the host's layout;
  // only the family number is replaced afterwards.
  std::memcpy(&host, address, static_cast<size_t>(length));
  int family = HostAddressFamily(address->sa_family);
  if (family < 0) {
    lastError = WSAEAFNOSUPPORT;
    return false;
  }
  host.ss_family = static_cast<sa_family_t>(family);
  hostLength = static_cast<socklen_t>(length);
  return true;
}

// The host's record into ours, cut to the room the caller gave; length gets the full size.
void FromHostAddress(const sockaddr_storage& host, socklen_t hostLength, TSockAddr* address,
                     int* length) {
  // A caller that does not want the address passes null; nothing is written then.
  if (address == nullptr || length == nullptr) {
    return;
  }
  size_t room = static_cast<size_t>(std::max(*length, 0));
  // With room for 16 bytes and a host record of 28, 16 are copied and length becomes 28, which
  // tells the caller that the record was cut.
  size_t copied = std::min(room, static_cast<size_t>(hostLength));
  std::memcpy(address, &host, copied);
  // The family is rewritten only if its field fitted into the caller's room; a family without a
  // number here becomes kAfUnspec.
  if (copied >= sizeof(uint16_t)) {
    int32_t family = AddressFamilyFromHost(host.ss_family);
    address->sa_family = static_cast<uint16_t>(family < 0 ? kAfUnspec : family);
  }
  *length = static_cast<int>(hostLength);
}

// EAI_SYSTEM means that the real cause is in errno, so this must run before another call changes
// it. Codes missing from the table count as WSANO_RECOVERY.
int32_t WSAErrorFromResolver(int resolverCode) {
  if (resolverCode == EAI_SYSTEM) {
    return WSAErrorFromErrno(errno);
  }
  for (const ResolverMapping& m : kResolverMap) {
    if (m.resolverCode == resolverCode) {
      return m.code;
    }
  }
  return WSANO_RECOVERY;
}

}  // namespace

// Unknown families give -1 rather than AF_UNSPEC, so that callers can tell an error from "no
// preference".
int HostAddressFamily(int32_t family) {
  switch (family) {
    case kAfUnspec:
      return AF_UNSPEC;
    case kAfInet:
      return AF_INET;
    case kAfInet6:
      return AF_INET6;
    default:
      return -1;
  }
}

int32_t AddressFamilyFromHost(int hostFamily) {
  switch (hostFamily) {
    case AF_UNSPEC:
      return kAfUnspec;
    case AF_INET:
      return kAfInet;
    case AF_INET6:
      return kAfInet6;
    default:
      return -1;
  }
}

// An errno without a row is returned unchanged: ENOENT stays 2, and SystemErrorText later
// recognises such small numbers as plain errno values.
int32_t WSAErrorFromErrno(int errorNumber) {
  for (const ErrnoMapping& m : kErrnoMap) {
    if (m.fromErrno && m.errorNumber == errorNumber) {
      return m.code;
    }
  }
  return errorNumber;
}

// Also uses the rows that only lend text, so WSAEDISCON gives ESHUTDOWN. Zero means that no errno
// matches.
int ErrnoFromWSAError(int32_t code) {
  for (const ErrnoMapping& m : kErrnoMap) {
    if (m.code == code) {
      return m.errorNumber;
    }
  }
  return 0;
}

int32_t WSAGetLastError() {
  return lastError;
}

void WSASetLastError(int32_t code) {
  lastError = code;
}

// Tries the errno table, then the resolver table, then plain errno values; the result is empty
// when none has a text.
std::string SystemErrorText(int32_t code) {
  if (int errorNumber = ErrnoFromWSAError(code); errorNumber != 0) {
    return Trim(OSErrorText(errorNumber));
  }
  for (const ResolverMapping& m : kResolverMap) {
    if (m.code == code) {
      return Trim(gai_strerror(m.resolverCode));
    }
  }
  // Below the library's range a code is a plain errno passed through.
  if (code >= 0 && code < 10000) {
    std::string text = Trim(OSErrorText(code));
    // The host makes up a text such as "Unknown error 9999" for numbers it does not know; that
    // counts as having none.
    return text.starts_with("Unknown error") ? std::string() : text;
  }
  return std::string();
}

// The major version is in the low byte: 0x0202 gives 2 and is accepted, 0x0101 gives 1 and is
// refused without being counted.
int WSAStartup(uint16_t versionRequested) {
  if ((versionRequested & 0xFF) < 2) {
    lastError = WSAVERNOTSUPPORTED;
    return WSAVERNOTSUPPORTED;
  }
  startupCount.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int count = startupCount.load();
  // The count must not drop below zero. If two threads see 1, one exchange succeeds; the other
  // fails, reloads 0, leaves the loop and reports WSANOTINITIALISED.
  while (count > 0) {
    if (startupCount.compare_exchange_weak(count, count - 1)) {
      return 0;
    }
  }
  lastError = WSANOTINITIALISED;
  return SOCKET_ERROR;
}

// Judged by whether the address resolver can be used; no interface or IPv6 route is examined.
bool IsIpV6Available() {
  TvqSocketBinding& binding = TvqSocketBinding::Instance();
  return binding.GetAddrInfo() != nullptr && binding.FreeAddrInfo() != nullptr;
}

void SetAddressResolverAbsent(bool absent) {
  TvqSocketBinding::Instance().SetResolverAbsent(absent);
}

namespace vqws {

TSocket socket(int32_t family, int type, int protocol) {
  int hostFamily = HostAddressFamily(family);
  if (hostFamily < 0 || hostFamily == AF_UNSPEC) {
    lastError = WSAEAFNOSUPPORT;
    return INVALID_SOCKET;
  }
  // Both flags are set as the socket is created, so a process started from another thread cannot
  // inherit it in between. Callers must expect WSAEWOULDBLOCK from later calls.
  TSocket s = ::socket(hostFamily, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    SetLastFromErrno();
    return INVALID_SOCKET;
  }
  return s;
}

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// one that another thread has just opened.
int closesocket(TSocket s) {
  if (::close(s) != 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  return 0;
}

int shutdown(TSocket s, int how) {
  if (::shutdown(s, how) != 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  return 0;
}

int listen(TSocket s, int backlog) {
  if (::listen(s, backlog) != 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  return 0;
}

// Zero means the peer's orderly close on a stream, or a zero length. A negative length is raised
// to 0, since as size_t it would become huge. Interrupted calls are repeated, so callers do not
// see WSAEINTR.
int recv(TSocket s, void* buffer, int length, int flags) {
  ssize_t n;
  do {
    n = ::recv(s, buffer, static_cast<size_t>(std::max(length, 0)), flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

int send(TSocket s, const void* buffer, int length, int flags) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE, which ends the process by default;
    // the call fails with EPIPE instead, reported as WSAECONNRESET. Fewer bytes than asked may be
    // taken.
    n = ::send(s, buffer, static_cast<size_t>(std::max(length, 0)), flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

// Level, name and value reach the host untranslated, so they must be the host's own constants and
// layouts.
int setsockopt(TSocket s, int level, int name, const void* value, int length) {
  if (::setsockopt(s, level, name, value, static_cast<socklen_t>(std::max(length, 0))) != 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  return 0;
}

int ioctlsocket(TSocket s, unsigned long command, uint32_t* arg) {
  if (arg == nullptr) {
    lastError = WSAEFAULT;
    return SOCKET_ERROR;
  }
  if (command == FIONBIO) {
    // The current flags are read first so that only O_NONBLOCK changes and the other status flags
    // survive.
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 ||
        ::fcntl(s, F_SETFL, *arg != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
      SetLastFromErrno();
      return SOCKET_ERROR;
    }
    return 0;
  }
  if (command == FIONREAD) {
    // The host writes an int for FIONREAD, so it gets a local one rather than the caller's
    // unsigned variable.
    int waiting = 0;
    if (::ioctl(s, FIONREAD, &waiting) != 0) {
      SetLastFromErrno();
      return SOCKET_ERROR;
    }
    *arg = static_cast<uint32_t>(waiting);
    return 0;
  }
  lastError = WSAEINVAL;
  return SOCKET_ERROR;
}

int gethostname(char* name, int length) {
  if (::gethostname(name, static_cast<size_t>(std::max(length, 0))) != 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  return 0;
}

// On a non-blocking stream socket a connect under way comes back as SOCKET_ERROR with
// WSAEWOULDBLOCK. EINTR is not retried, because an interrupted connect goes on by itself and a
// second call would report EALREADY.
int connect(TSocket s, const TSockAddr* address, int length) {
  sockaddr_storage host;
  socklen_t hostLength = 0;
  if (!ToHostAddress(address, length, host, hostLength)) {
    return SOCKET_ERROR;
  }
  if (::connect(s, reinterpret_cast<const sockaddr*>(&host), hostLength) != 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  return 0;
}

int getsockname(TSocket s, TSockAddr* address, int* length) {
  sockaddr_storage host;
  // The host gets room for any family; cutting to the caller's room happens afterwards in
  // FromHostAddress. On failure the caller's variables stay untouched.
  socklen_t hostLength = sizeof host;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&host), &hostLength) != 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  FromHostAddress(host, hostLength, address, length);
  return 0;
}

int bind(TSocket s, const TSockAddr* address, int length) {
  sockaddr_storage host;
  socklen_t hostLength = 0;
  if (!ToHostAddress(address, length, host, hostLength)) {
    return SOCKET_ERROR;
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(&host), hostLength) != 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  return 0;
}

// On Linux an accepted socket does not inherit the listener's non-blocking mode, so accept4 has to
// ask for it. Address and length may be null when the peer's address is not wanted.
TSocket accept(TSocket s, TSockAddr* address, int* length) {
  sockaddr_storage host;
  socklen_t hostLength = sizeof host;
  TSocket client;
  do {
    // Accepted sockets are non-blocking like the listening one's notifications expect.
    client =
        ::accept4(s, reinterpret_cast<sockaddr*>(&host), &hostLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  if (client < 0) {
    SetLastFromErrno();
    return INVALID_SOCKET;
  }
  FromHostAddress(host, hostLength, address, length);
  return client;
}

// On entry fromLength is the room at from, on return the full address size. Linux silently drops
// the part of a datagram that does not fit the buffer.
int recvfrom(TSocket s, void* buffer, int length, int flags, TSockAddr* from, int* fromLength) {
  sockaddr_storage host;
  socklen_t hostLength = sizeof host;
  ssize_t n;
  do {
    n = ::recvfrom(s, buffer, static_cast<size_t>(std::max(length, 0)), flags,
                   reinterpret_cast<sockaddr*>(&host), &hostLength);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  FromHostAddress(host, hostLength, from, fromLength);
  return static_cast<int>(n);
}

// A destination is required: a null one fails with WSAEFAULT before the host is called.
int sendto(TSocket s, const void* buffer, int length, int flags, const TSockAddr* to,
           int toLength) {
  sockaddr_storage host;
  socklen_t hostLength = 0;
  if (!ToHostAddress(to, toLength, host, hostLength)) {
    return SOCKET_ERROR;
  }
  ssize_t n;
  do {
    n = ::sendto(s, buffer, static_cast<size_t>(std::max(length, 0)), flags | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&host), hostLength);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastFromErrno();
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

// Returns 0 or the error code itself, which is also stored as the last error. On failure result,
// unless itself null, is left null, so there is nothing to free.
int getaddrinfo(const char* node, const char* service, const TAddrInfo* hints, TAddrInfo** result) {
  if (result == nullptr) {
    lastError = WSAEFAULT;
    return WSAEFAULT;
  }
  *result = nullptr;
  TvqSocketBinding& binding = TvqSocketBinding::Instance();
  TvqSocketBinding::GetAddrInfoFn hostGetAddrInfo = binding.GetAddrInfo();
  TvqSocketBinding::FreeAddrInfoFn hostFreeAddrInfo = binding.FreeAddrInfo();
  if (hostGetAddrInfo == nullptr || hostFreeAddrInfo == nullptr) {
    lastError = WSANO_RECOVERY;
    return WSANO_RECOVERY;
  }
  addrinfo hostHints{};
  if (hints != nullptr) {
    int family = HostAddressFamily(hints->ai_family);
    if (family < 0) {
      lastError = WSAEAFNOSUPPORT;
      return WSAEAFNOSUPPORT;
    }
    hostHints.ai_family = family;
    // Only these two flags are passed on; others in the hints are dropped without an error.
    hostHints.ai_flags = hints->ai_flags & (AI_PASSIVE | AI_NUMERICHOST);
    hostHints.ai_socktype = hints->ai_socktype;
    hostHints.ai_protocol = hints->ai_protocol;
  }
  addrinfo* hostResult = nullptr;
  int status = hostGetAddrInfo(node, service, hints ? &hostHints : nullptr, &hostResult);
  if (status != 0) {
    int32_t code = WSAErrorFromResolver(status);
    lastError = code;
    return code;
  }
  // Frees the host's list on every way out, also when an allocation below throws; the second
  // holder does the same for a partly built copy.
  std::unique_ptr<addrinfo, TvqSocketBinding::FreeAddrInfoFn> hostList(hostResult,
                                                                       hostFreeAddrInfo);
  std::unique_ptr<TAddrInfo, void (*)(TAddrInfo*)> list(nullptr, &vqws::freeaddrinfo);
  // Copied into records of our own, so that their family fields carry our numbers and
  // freeing them needs nothing of the host.
  TAddrInfo* last = nullptr;
  for (const addrinfo* h = hostResult; h != nullptr; h = h->ai_next) {
    int32_t family = AddressFamilyFromHost(h->ai_family);
    // Skips records whose family has no number here, and those whose address is missing or would
    // overflow the node's storage.
    if (family <= kAfUnspec || h->ai_addr == nullptr || h->ai_addrlen > sizeof(TSockAddrStorage)) {
      continue;
    }
    // Value-initialised, so ai_next is null and the newest record always ends the chain.
    auto* record = new TvqAddrInfoNode{};
    record->info.ai_flags = h->ai_flags;
    record->info.ai_family = family;
    record->info.ai_socktype = h->ai_socktype;
    record->info.ai_protocol = h->ai_protocol;
    record->info.ai_addrlen = h->ai_addrlen;
    std::memcpy(&record->address, h->ai_addr, h->ai_addrlen);
    // The memcpy brought the host's family number along; without this, passing the address to
    // connect or bind would translate the wrong number.
    record->address.ss_family = static_cast<uint16_t>(family);
    record->info.ai_addr = reinterpret_cast<TSockAddr*>(&record->address);
    // The first record becomes the owned head and later ones are linked behind it, which keeps the
    // host's order of preference.
    if (last == nullptr) {
      list.reset(&record->info);
    } else {
      last->ai_next = &record->info;
    }
    last = &record->info;
  }
  *result = list.release();
  // The host may succeed with nothing but skipped records. Reporting WSANO_DATA then guarantees
  // that a return of 0 comes with at least one record.
  if (*result == nullptr) {
    lastError = WSANO_DATA;
    return WSANO_DATA;
  }
  return 0;
}

// Takes only lists made by getaddrinfo above, as each record is deleted as a whole node; null is
// allowed. The link is read before its record is gone.
void freeaddrinfo(TAddrInfo* info) {
  while (info != nullptr) {
    TAddrInfo* next = info->ai_next;
    delete reinterpret_cast<TvqAddrInfoNode*>(info);
    info = next;
  }
}

}  // namespace vqws
