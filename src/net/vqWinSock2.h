#pragma once

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

// The socket binding: the host's sockets seen through the socket library's interface.
// Address families are the library's numbers (2, 23) everywhere above this layer, error
// codes are its numbers (10035, 10054, ...), and every call leaves its error in a per-thread
// last error read with WSAGetLastError. Sockets are created non-blocking; sends never raise
// SIGPIPE.

using TSocket = int;
inline constexpr TSocket INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Address families as the system counts them (not the host's numbers).
inline constexpr int32_t kAfUnspec = 0;
inline constexpr int32_t kAfInet = 2;
inline constexpr int32_t kAfInet6 = 23;

// The host's family for one of ours, and back; -1 when there is none.
int HostAddressFamily(int32_t family);
int32_t AddressFamilyFromHost(int hostFamily);

inline constexpr int SD_RECEIVE = SHUT_RD;
inline constexpr int SD_SEND = SHUT_WR;
inline constexpr int SD_BOTH = SHUT_RDWR;

// Readiness events a server asks for on a socket.
inline constexpr int32_t FD_READ = 1;
inline constexpr int32_t FD_WRITE = 2;
inline constexpr int32_t FD_ACCEPT = 8;
inline constexpr int32_t FD_CLOSE = 32;

// Resolver hint: numeric text only, never a name lookup.
inline constexpr int32_t kAiNumericHost = 4;

// Error codes of the socket library.
inline constexpr int32_t WSAEINTR = 10004;
inline constexpr int32_t WSAEBADF = 10009;
inline constexpr int32_t WSAEACCES = 10013;
inline constexpr int32_t WSAEFAULT = 10014;
inline constexpr int32_t WSAEINVAL = 10022;
inline constexpr int32_t WSAEMFILE = 10024;
inline constexpr int32_t WSAEWOULDBLOCK = 10035;
inline constexpr int32_t WSAEINPROGRESS = 10036;
inline constexpr int32_t WSAEALREADY = 10037;
inline constexpr int32_t WSAENOTSOCK = 10038;
inline constexpr int32_t WSAEDESTADDRREQ = 10039;
inline constexpr int32_t WSAEMSGSIZE = 10040;
inline constexpr int32_t WSAEPROTOTYPE = 10041;
inline constexpr int32_t WSAENOPROTOOPT = 10042;
inline constexpr int32_t WSAEPROTONOSUPPORT = 10043;
inline constexpr int32_t WSAESOCKTNOSUPPORT = 10044;
inline constexpr int32_t WSAEOPNOTSUPP = 10045;
inline constexpr int32_t WSAEPFNOSUPPORT = 10046;
inline constexpr int32_t WSAEAFNOSUPPORT = 10047;
inline constexpr int32_t WSAEADDRINUSE = 10048;
inline constexpr int32_t WSAEADDRNOTAVAIL = 10049;
inline constexpr int32_t WSAENETDOWN = 10050;
inline constexpr int32_t WSAENETUNREACH = 10051;
inline constexpr int32_t WSAENETRESET = 10052;
inline constexpr int32_t WSAECONNABORTED = 10053;
inline constexpr int32_t WSAECONNRESET = 10054;
inline constexpr int32_t WSAENOBUFS = 10055;
inline constexpr int32_t WSAEISCONN = 10056;
inline constexpr int32_t WSAENOTCONN = 10057;
inline constexpr int32_t WSAESHUTDOWN = 10058;
inline constexpr int32_t WSAETOOMANYREFS = 10059;
inline constexpr int32_t WSAETIMEDOUT = 10060;
inline constexpr int32_t WSAECONNREFUSED = 10061;
inline constexpr int32_t WSAELOOP = 10062;
inline constexpr int32_t WSAENAMETOOLONG = 10063;
inline constexpr int32_t WSAEHOSTDOWN = 10064;
inline constexpr int32_t WSAEHOSTUNREACH = 10065;
inline constexpr int32_t WSAENOTEMPTY = 10066;
inline constexpr int32_t WSAEPROCLIM = 10067;
inline constexpr int32_t WSAEUSERS = 10068;
inline constexpr int32_t WSAEDQUOT = 10069;
inline constexpr int32_t WSAESTALE = 10070;
inline constexpr int32_t WSAEREMOTE = 10071;
inline constexpr int32_t WSASYSNOTREADY = 10091;
inline constexpr int32_t WSAVERNOTSUPPORTED = 10092;
inline constexpr int32_t WSANOTINITIALISED = 10093;
inline constexpr int32_t WSAEDISCON = 10101;
inline constexpr int32_t WSATYPE_NOT_FOUND = 10109;
inline constexpr int32_t WSAHOST_NOT_FOUND = 11001;
inline constexpr int32_t WSATRY_AGAIN = 11002;
inline constexpr int32_t WSANO_RECOVERY = 11003;
inline constexpr int32_t WSANO_DATA = 11004;

// The library's code for an errno value. An errno with no counterpart is passed through
// unchanged (all of them lie below 10000).
int32_t WSAErrorFromErrno(int errorNumber);
// The errno behind a code, or 0 when the code has none.
int ErrnoFromWSAError(int32_t code);

// The calling thread's last socket error.
int32_t WSAGetLastError();
void WSASetLastError(int32_t code);

// The host's text for a code: the text of the errno behind it (or the resolver's text for
// the resolver codes), trimmed; empty when the host has none.
std::string SystemErrorText(int32_t code);

// Counted: every start-up is paired with a clean-up. 0 on success.
int WSAStartup(uint16_t versionRequested);
int WSACleanup();

// Socket-address records with the system's family numbers in their family field; their
// layout is the library's: family, port in network order, address.
struct TSockAddr {
  uint16_t sa_family;
  uint8_t sa_data[14];
};

struct TSockAddrIn {
  uint16_t sin_family;
  uint16_t sin_port;
  uint32_t sin_addr;
  uint8_t sin_zero[8];
};

struct TSockAddrIn6 {
  uint16_t sin6_family;
  uint16_t sin6_port;
  uint32_t sin6_flowinfo;
  uint8_t sin6_addr[16];
  uint32_t sin6_scope_id;
};

// Room for any record the binding returns.
struct alignas(8) TSockAddrStorage {
  uint16_t ss_family;
  uint8_t ss_data[126];
};

// One record of an address resolver result; the list is released with freeaddrinfo.
struct TAddrInfo {
  int32_t ai_flags;
  int32_t ai_family;
  int32_t ai_socktype;
  int32_t ai_protocol;
  uint32_t ai_addrlen;
  char* ai_canonname;
  TSockAddr* ai_addr;
  TAddrInfo* ai_next;
};

// True when the address resolver (getaddrinfo and freeaddrinfo) is present.
bool IsIpV6Available();

// Test seam: with true the binding behaves as on a host without the address resolver, so
// only IPv4 text is understood. Takes effect at the next use of the binding; call it while
// no other thread resolves addresses.
void SetAddressResolverAbsent(bool absent);

// The socket library's calls. Each returns what the library's call returns and sets the
// last error on failure. Families are the system's numbers; addresses are the records above.
namespace vqws {

TSocket socket(int32_t family, int type, int protocol);
int closesocket(TSocket s);
int shutdown(TSocket s, int how);
int listen(TSocket s, int backlog);
int recv(TSocket s, void* buffer, int length, int flags);
int send(TSocket s, const void* buffer, int length, int flags);
int setsockopt(TSocket s, int level, int name, const void* value, int length);
// FIONBIO (arg 0 or 1) and FIONREAD (arg receives the bytes waiting).
int ioctlsocket(TSocket s, unsigned long command, uint32_t* arg);
int gethostname(char* name, int length);

int connect(TSocket s, const TSockAddr* address, int length);
int getsockname(TSocket s, TSockAddr* address, int* length);
int bind(TSocket s, const TSockAddr* address, int length);
TSocket accept(TSocket s, TSockAddr* address, int* length);
int recvfrom(TSocket s, void* buffer, int length, int flags, TSockAddr* from, int* fromLength);
int sendto(TSocket s, const void* buffer, int length, int flags, const TSockAddr* to, int toLength);
// The address resolver, bound on first use. Without it getaddrinfo returns WSANO_RECOVERY.
// Returns 0 or a library code (also set as the last error). freeaddrinfo releases a list
// getaddrinfo returned; nullptr is allowed.
int getaddrinfo(const char* node, const char* service, const TAddrInfo* hints, TAddrInfo** result);
void freeaddrinfo(TAddrInfo* info);

}  // namespace vqws
