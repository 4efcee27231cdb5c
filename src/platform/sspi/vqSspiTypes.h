/*
 * Declares the data layouts, numbers and function table through which callers and the provider
 * talk. A caller describes its memory with SecBuffer entries in a SecBufferDesc, passes handles to
 * the functions of SecurityFunctionTableA, and reads the outcome from a SECURITY_STATUS. Negative
 * statuses are failures, while zero and positive ones let an exchange go on. The field order, the
 * slot order and the numbers are part of the interface, so changing one breaks callers built
 * against it.
 */
#pragma once

#include <cstdint>

#include "platform/cryptoapi/vqCryptoTypes.h"

// Value types and numbers of the security provider interface, with the numbers callers
// compare. Handles are opaque numbers (both words 0 = none) that the provider looks up in its
// tables, so that a stale or foreign handle fails with SEC_E_INVALID_HANDLE.
using SECURITY_STATUS = int32_t;
using ULONG = uint32_t;

// For this provider dwLower is the value in the handle table and dwUpper the mark of the handle's
// kind. Copying the struct copies only the number, not the object, so freeing through one copy
// ends them all.
struct SecHandle {
  uintptr_t dwLower;
  uintptr_t dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;

// One signed 64-bit time split into two halves; the high half carries the sign. The largest value,
// 0x7FFFFFFF over 0xFFFFFFFF, stands for credentials that do not expire.
struct TimeStamp {
  uint32_t LowPart;
  int32_t HighPart;
};

// Describes memory without owning it. For an output token cbBuffer is the room on entry and the
// length on return; with ASC_REQ_ALLOCATE_MEMORY the provider sets pvBuffer itself, and the caller
// frees that block with FreeContextBuffer.
struct SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};

// An array of cBuffers entries. Entries are found by BufferType, not by position, and the first of
// a type is taken.
struct SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  SecBuffer* pBuffers;
};

// Name and Comment point into the same block as the record, so they are not freed separately and
// become invalid with it.
struct SecPkgInfoA {
  ULONG fCapabilities;
  uint16_t wVersion;
  uint16_t wRPCID;
  ULONG cbMaxToken;
  char* Name;
  char* Comment;
};

// Tells a caller how to lay out a message for encryption: room for the header, at most
// cbMaximumMessage bytes of data, then room for the trailer. Longer data has to be split over
// several messages.
struct SecPkgContext_StreamSizes {
  ULONG cbHeader;
  ULONG cbTrailer;
  ULONG cbMaximumMessage;
  ULONG cBuffers;
  ULONG cbBlockSize;
};

// Describes the negotiated connection; the strengths are in bits.
struct SecPkgContext_ConnectionInfo {
  DWORD dwProtocol;
  ALG_ID aiCipher;
  DWORD dwCipherStrength;
  ALG_ID aiHash;
  DWORD dwHashStrength;
  ALG_ID aiExch;
  DWORD dwExchStrength;
};

// The authData record for the TLS package. paCred points to cCreds certificate pointers and
// palgSupportedAlgs to cSupportedAlgs entries, so each count must match its array.
// grbitEnabledProtocols combines SP_PROT_ bits, and dwFlags combines SCH_ bits.
struct SCHANNEL_CRED {
  DWORD dwVersion;
  DWORD cCreds;
  const CERT_CONTEXT** paCred;
  void* hRootStore;
  DWORD cMappers;
  void** aphMappers;
  DWORD cSupportedAlgs;
  ALG_ID* palgSupportedAlgs;
  DWORD grbitEnabledProtocols;
  DWORD dwMinimumCipherStrength;
  DWORD dwMaximumCipherStrength;
  DWORD dwSessionLifespan;
  DWORD dwFlags;
  DWORD dwCredFormat;
};

// An account given as three texts with explicit lengths. The lengths do not count a terminating
// zero.
struct SEC_WINNT_AUTH_IDENTITY_A {
  unsigned char* User;
  ULONG UserLength;
  unsigned char* Domain;
  ULONG DomainLength;
  unsigned char* Password;
  ULONG PasswordLength;
  ULONG Flags;
};

// The values of SecBuffer::BufferType. They are plain numbers compared for equality, not bits to
// combine.
inline constexpr ULONG SECBUFFER_VERSION = 0;
inline constexpr ULONG SECBUFFER_EMPTY = 0;
inline constexpr ULONG SECBUFFER_DATA = 1;
inline constexpr ULONG SECBUFFER_TOKEN = 2;
inline constexpr ULONG SECBUFFER_MISSING = 4;
inline constexpr ULONG SECBUFFER_EXTRA = 5;
inline constexpr ULONG SECBUFFER_STREAM_TRAILER = 6;
inline constexpr ULONG SECBUFFER_STREAM_HEADER = 7;
inline constexpr ULONG SECBUFFER_ALERT = 17;

// The side that credentials are acquired for: inbound accepts exchanges, outbound starts them.
inline constexpr ULONG SECPKG_CRED_INBOUND = 1;
inline constexpr ULONG SECPKG_CRED_OUTBOUND = 2;

// Attribute numbers for QueryContextAttributesA. The number decides what type pBuffer must point
// to, and the compiler cannot check that through a void pointer.
inline constexpr ULONG SECPKG_ATTR_STREAM_SIZES = 4;
inline constexpr ULONG SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
inline constexpr ULONG SECPKG_ATTR_CONNECTION_INFO = 0x5A;
// This provider's own: the peer's certificate as the TLS library holds it (an X509* with a
// reference of its own, for the caller to free), so that callers without the certificate
// layer can check it.
inline constexpr ULONG SECPKG_ATTR_REMOTE_X509 = 0x80000053;
// This provider's own: the certificates the peer sent after its own (a STACK_OF(X509)* of
// new references, for the caller to free with its elements), for checking its chain.
inline constexpr ULONG SECPKG_ATTR_REMOTE_X509_CHAIN = 0x80000055;
// This provider's own: the TLS library's reason for the context's last failure (a
// provider-allocated C string, freed with FreeContextBuffer).
inline constexpr ULONG SECPKG_ATTR_LAST_ERROR_TEXT = 0x80000054;

inline constexpr DWORD SCHANNEL_CRED_VERSION = 4;
inline constexpr DWORD SCHANNEL_SHUTDOWN = 1;

// One bit for each protocol and side. The client bit is the server bit shifted left by one, as
// with 0x400 and 0x800 for TLS 1.2, so a mask for one side does not enable the other.
inline constexpr DWORD SP_PROT_SSL2_SERVER = 0x4;
inline constexpr DWORD SP_PROT_SSL2_CLIENT = 0x8;
inline constexpr DWORD SP_PROT_SSL3_SERVER = 0x10;
inline constexpr DWORD SP_PROT_SSL3_CLIENT = 0x20;
inline constexpr DWORD SP_PROT_TLS1_SERVER = 0x40;
inline constexpr DWORD SP_PROT_TLS1_CLIENT = 0x80;
inline constexpr DWORD SP_PROT_TLS1_1_SERVER = 0x100;
inline constexpr DWORD SP_PROT_TLS1_1_CLIENT = 0x200;
inline constexpr DWORD SP_PROT_TLS1_2_SERVER = 0x400;
inline constexpr DWORD SP_PROT_TLS1_2_CLIENT = 0x800;
inline constexpr DWORD SP_PROT_TLS1_3_SERVER = 0x1000;
inline constexpr DWORD SP_PROT_TLS1_3_CLIENT = 0x2000;

inline constexpr DWORD SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
inline constexpr DWORD SCH_CRED_NO_DEFAULT_CREDS = 0x10;
inline constexpr DWORD SCH_SEND_ROOT_CERT = 0x40000;
inline constexpr DWORD SCH_USE_STRONG_CRYPTO = 0x400000;

// Request bits for the accepting side. Some differ from the ISC_REQ_ bits below: 0x8000 is
// ASC_REQ_EXTENDED_ERROR here but ISC_REQ_STREAM there, so a mask must be read by the side it was
// made for.
inline constexpr ULONG ASC_REQ_DELEGATE = 0x1;
inline constexpr ULONG ASC_REQ_MUTUAL_AUTH = 0x2;
inline constexpr ULONG ASC_REQ_REPLAY_DETECT = 0x4;
inline constexpr ULONG ASC_REQ_SEQUENCE_DETECT = 0x8;
inline constexpr ULONG ASC_REQ_CONFIDENTIALITY = 0x10;
inline constexpr ULONG ASC_REQ_ALLOCATE_MEMORY = 0x100;
inline constexpr ULONG ASC_REQ_CONNECTION = 0x800;
inline constexpr ULONG ASC_REQ_EXTENDED_ERROR = 0x8000;
inline constexpr ULONG ASC_REQ_STREAM = 0x10000;
inline constexpr ULONG ASC_REQ_INTEGRITY = 0x20000;

inline constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x4;
inline constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x8;
inline constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x10;
// Equal to ASC_REQ_ALLOCATE_MEMORY, which lets PutOutputToken test one bit for both sides.
inline constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x100;
inline constexpr ULONG ISC_REQ_EXTENDED_ERROR = 0x4000;
inline constexpr ULONG ISC_REQ_STREAM = 0x8000;

inline constexpr ULONG SECURITY_NATIVE_DREP = 0x10;

// Success and progress statuses, zero or positive. Comparing with SEC_E_OK alone would treat a
// normal intermediate step as a failure.
inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
inline constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
inline constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;

// Error statuses, negative as 32-bit signed numbers.
inline constexpr SECURITY_STATUS SecError(uint32_t code) {
  // For example 0x80090308 becomes -2146893048. The cast keeps the bits, so the number still
  // matches what callers compare.
  return static_cast<SECURITY_STATUS>(code);
}
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = SecError(0x80090300);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = SecError(0x80090301);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = SecError(0x80090302);
inline constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = SecError(0x80090303);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = SecError(0x80090304);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = SecError(0x80090305);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = SecError(0x80090308);
inline constexpr SECURITY_STATUS SEC_E_NO_IMPERSONATION = SecError(0x8009030B);
inline constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = SecError(0x8009030C);
inline constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = SecError(0x8009030D);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = SecError(0x8009030E);
inline constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = SecError(0x8009030F);
inline constexpr SECURITY_STATUS SEC_E_OUT_OF_SEQUENCE = SecError(0x80090310);
inline constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = SecError(0x80090317);
// Negative although the peer did nothing wrong: the input ends before the message does. On a first
// step no context is kept, so the caller repeats that step with the longer input.
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = SecError(0x80090318);
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = SecError(0x80090321);
inline constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = SecError(0x80090322);
inline constexpr SECURITY_STATUS SEC_E_UNTRUSTED_ROOT = SecError(0x80090325);
inline constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = SecError(0x80090326);
inline constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = SecError(0x80090327);
inline constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = SecError(0x80090328);
inline constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = SecError(0x80090330);
inline constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = SecError(0x80090331);
inline constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = SecError(0x8009035D);

// The provider's function table, in its slot order. SealMessage and UnsealMessage are the
// reserved slots that older callers use in place of EncryptMessage and DecryptMessage.
struct SecurityFunctionTableA {
  // Lets a caller check the layout before it uses the slots; InitSecurityInterfaceA sets it to
  // SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION.
  ULONG dwVersion;
  SECURITY_STATUS (*EnumerateSecurityPackagesA)(ULONG* pcPackages, SecPkgInfoA** ppPackageInfo);
  SECURITY_STATUS(*QueryCredentialsAttributesA)
  (CredHandle* phCredential, ULONG ulAttribute, void* pBuffer);
  SECURITY_STATUS(*AcquireCredentialsHandleA)
  (const char* pszPrincipal, const char* pszPackage, ULONG fCredentialUse, void* pvLogonId,
   void* pAuthData, void* pGetKeyFn, void* pvGetKeyArgument, CredHandle* phCredential,
   TimeStamp* ptsExpiry);
  SECURITY_STATUS (*FreeCredentialsHandle)(CredHandle* phCredential);
  // Keeps the later slots at their offsets; it is null in this provider's table.
  void* Reserved2;
  SECURITY_STATUS(*InitializeSecurityContextA)
  (CredHandle* phCredential, CtxtHandle* phContext, const char* pszTargetName, ULONG fContextReq,
   ULONG Reserved1, ULONG TargetDataRep, SecBufferDesc* pInput, ULONG Reserved2,
   CtxtHandle* phNewContext, SecBufferDesc* pOutput, ULONG* pfContextAttr, TimeStamp* ptsExpiry);
  SECURITY_STATUS(*AcceptSecurityContext)
  (CredHandle* phCredential, CtxtHandle* phContext, SecBufferDesc* pInput, ULONG fContextReq,
   ULONG TargetDataRep, CtxtHandle* phNewContext, SecBufferDesc* pOutput, ULONG* pfContextAttr,
   TimeStamp* ptsExpiry);
  SECURITY_STATUS (*CompleteAuthToken)(CtxtHandle* phContext, SecBufferDesc* pToken);
  SECURITY_STATUS (*DeleteSecurityContext)(CtxtHandle* phContext);
  SECURITY_STATUS (*ApplyControlToken)(CtxtHandle* phContext, SecBufferDesc* pInput);
  SECURITY_STATUS(*QueryContextAttributesA)
  (CtxtHandle* phContext, ULONG ulAttribute, void* pBuffer);
  SECURITY_STATUS (*ImpersonateSecurityContext)(CtxtHandle* phContext);
  SECURITY_STATUS (*RevertSecurityContext)(CtxtHandle* phContext);
  SECURITY_STATUS(*MakeSignature)
  (CtxtHandle* phContext, ULONG fQOP, SecBufferDesc* pMessage, ULONG MessageSeqNo);
  SECURITY_STATUS(*VerifySignature)
  (CtxtHandle* phContext, SecBufferDesc* pMessage, ULONG MessageSeqNo, ULONG* pfQOP);
  SECURITY_STATUS (*FreeContextBuffer)(void* pvContextBuffer);
  SECURITY_STATUS(*QuerySecurityPackageInfoA)
  (const char* pszPackageName, SecPkgInfoA** ppPackageInfo);
  SECURITY_STATUS(*SealMessage)
  (CtxtHandle* phContext, ULONG fQOP, SecBufferDesc* pMessage, ULONG MessageSeqNo);
  SECURITY_STATUS(*UnsealMessage)
  (CtxtHandle* phContext, SecBufferDesc* pMessage, ULONG MessageSeqNo, ULONG* pfQOP);
  // This slot and the four after it are untyped and null in this provider's table. They must stay,
  // because EncryptMessage and DecryptMessage are found at the offsets behind them.
  void* ExportSecurityContext;
  void* ImportSecurityContextA;
  void* AddCredentialsA;
  void* Reserved8;
  void* QuerySecurityContextToken;
  SECURITY_STATUS(*EncryptMessage)
  (CtxtHandle* phContext, ULONG fQOP, SecBufferDesc* pMessage, ULONG MessageSeqNo);
  SECURITY_STATUS(*DecryptMessage)
  (CtxtHandle* phContext, SecBufferDesc* pMessage, ULONG MessageSeqNo, ULONG* pfQOP);
};

// Stands for the layout above, so it belongs together with the order of the slots.
inline constexpr ULONG SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION = 1;
