/*
 * Makes self-signed certificates through CryptoAPI calls and translates chain-building flags into
 * the provider's bits. CreateSelfSigned takes the store's settings through one pass: open or make
 * the key container, encode the name and serial, fill a CERT_INFO, sign it, then attach the
 * container's name to the result. The CERT_INFO holds pointers into local buffers, so those must
 * stay alive and unmoved until signing is done. The container name is the state that carries over
 * from one call to the next.
 */
#include "cert/vqCertificateStore.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/cryptoapi/vqCryptoText.h"
#include "platform/vqTick.h"
#include "util/vqCryptAPI.h"
#include "util/vqTranslator.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr int32_t kMinimumKeyLength = 2048;
// An array and not a pointer, because sizeof of it sizes the OID buffer in CreateSelfSigned. It
// must stay at least as long as the ECDSA OID below.
constexpr char kSha256WithRsa[] = "1.2.840.113549.1.1.11";
constexpr char kEcdsaWithSha256[] = "1.2.840.10045.4.3.2";
constexpr char kEcPublicKey[] = "1.2.840.10045.2.1";

// Days from 1601-01-01 to 1899-12-30, the origin of date-times.
constexpr double kDateTimeOriginDays = 109205;
constexpr double kSecondsPerDay = 86400.0;
// A FILETIME counts units of 100 nanoseconds.
constexpr uint64_t kFileTicksPerSecond = 10000000;

// Today's local date at 00:00 plus days, as a date-time.
TvqDateTime LocalDate(int days) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // Days since 1970-01-01 of the local civil date, by the usual era arithmetic.
  int year = local.tm_year + 1900;
  unsigned month = static_cast<unsigned>(local.tm_mon + 1);
  // The year is counted from March, so that a leap day falls at its end: January and February
  // belong to the year before.
  year -= month <= 2 ? 1 : 0;
  int era = (year >= 0 ? year : year - 399) / 400;
  auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // The fraction gives the days before the month, counted from March: 0 for March, 31 for April,
  // 61 for May.
  unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 +
                       static_cast<unsigned>(local.tm_mday) - 1;
  unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // Eras are 400 years of 146097 days. 1 March 2024 has era 5, year 24 and day of year 0, so
  // dayOfEra is 8766 and unixDays 19783; the date-time is then 45352.
  int64_t unixDays = int64_t{era} * 146097 + dayOfEra - 719468;
  return static_cast<double>(unixDays + 25569 + days);  // 25569: 1899-12-30 to 1970-01-01
}

// A certificate holds whole seconds: the nearest one, as date-times are inexact fractions.
FILETIME FileTimeOf(TvqDateTime utc) {
  // Date-time 25569 (1970-01-01) gives 134774 days, or 11644473600 seconds. Without rounding, a
  // fraction just below a whole second would lose that second in the cast.
  double seconds = std::round((utc + kDateTimeOriginDays) * kSecondsPerDay);
  // Times before 1601 have no FILETIME here and become 0, since casting a negative double to
  // unsigned is undefined.
  uint64_t value = seconds > 0 ? static_cast<uint64_t>(seconds) * kFileTicksPerSecond : 0;
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFF), static_cast<DWORD>(value >> 32)};
}

std::u16string WideOf(const std::string& text) {
  TvqByteArray utf8 = TvqTranslator::GetBytes(text, "utf-8");
  return cryptoapi::Utf8ToWide(
      std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}

// A new GUID in its braced text form, from random bytes (version 4).
std::string NewGuidText() {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw EvqCryptError("No random bytes for a new key container name",
                        static_cast<int32_t>(NTE_FAIL));
  }
  // The high half of byte 6 becomes the version digit 4; the top bits of byte 8 become 10, so its
  // first digit prints as 8, 9, A or B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  // 32 digits, 4 hyphens, 2 braces and the terminator.
  char text[39];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Empty text is blank, and so is text of spaces and control characters. The unsigned cast keeps
// bytes from 0x80 up, as in UTF-8, from counting as negative and so as blank.
bool IsBlankText(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > ' ') {
      return false;
    }
  }
  return true;
}

std::string TrimmedText(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') {
    ++first;
  }
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') {
    --last;
  }
  return text.substr(first, last - first);
}

// The container and key handles of one CreateSelfSigned, released whatever happens.
struct TvqKeyHandles {
  HCRYPTPROV provider = 0;
  HCRYPTKEY key = 0;
  // The key goes first, because its handle belongs to the provider context.
  ~TvqKeyHandles() {
    if (key != 0) {
      CryptDestroyKey(key);
    }
    if (provider != 0) {
      CryptReleaseContext(provider, 0);
    }
  }
};

}  // namespace

// Both dates are taken once, at construction; a store that lives for days keeps them until the
// setters change them.
TvqCertificateStore::TvqCertificateStore(TvqComponent* owner)
    : TvqComponent(owner), validFrom_(LocalDate(0)), validTo_(LocalDate(365)) {}

TvqCertificateStore::~TvqCertificateStore() {
  Close();
}

// Zeroing the handle lets this run again, as it does when the destructor follows an explicit call.
void TvqCertificateStore::Close() {
  items_.Clear();
  if (storeHandle_ != 0) {
    CertCloseStore(storeHandle_, 0);
    storeHandle_ = 0;
  }
}

// With KeyName empty, the generated name stays in the store, so a second call signs with the same
// container and key unless KeyName is cleared first. The result is not added to Items.
std::unique_ptr<TvqCertificate> TvqCertificateStore::CreateSelfSigned(const std::string& subject,
                                                                      int32_t serialNumber) {
  const DWORD keySpec = keyType_ == ktSignature ? AT_SIGNATURE : AT_KEYEXCHANGE;
  // A null provider name selects the default provider of the given type.
  const char* provider = IsBlankText(csp_) ? nullptr : csp_.c_str();
  TvqKeyHandles handles;

  // 1. Key container and key.
  if (!keyName_.empty()) {
    if (CryptAcquireContextA(&handles.provider, keyName_.c_str(), provider,
                             static_cast<DWORD>(providerType_), 0) == 0) {
      RaiseCryptError("CryptAcquireContext");
    }
    // Without a key the export below fails with the container's reason; none is made here.
    if (CryptGetUserKey(handles.provider, keySpec, &handles.key) == 0) {
      handles.key = 0;
    }
  } else {
    // The length setting matters only for a key made here; a named container's key is used at the
    // size it has.
    if (keyLength_ < kMinimumKeyLength) {
      throw EvqCryptError("Key length " + std::to_string(keyLength_) +
                              " is refused: TLS peers accept RSA keys of 2048 bits or more",
                          static_cast<int32_t>(NTE_BAD_FLAGS));
    }
    std::string name = NewGuidText();
    if (CryptAcquireContextA(&handles.provider, name.c_str(), provider,
                             static_cast<DWORD>(providerType_), CRYPT_NEWKEYSET) == 0) {
      RaiseCryptError("CryptAcquireContext");
    }
    // Named only once the container exists, so that a failed creation leaves no name of
    // a container that is not there.
    keyName_ = name;
    // CryptGenKey reads the key length from the upper 16 bits: 2048 gives 0x08000000, and the
    // exportable bit makes it 0x08000001.
    DWORD flags = static_cast<DWORD>(keyLength_) << 16 | CRYPT_EXPORTABLE;
    if (CryptGenKey(handles.provider, keySpec, flags, &handles.key) == 0) {
      RaiseCryptError("CryptGenKey");
    }
  }

  // 2. Name.
  std::u16string wideSubject = WideOf(subject);
  DWORD nameSize = 0;
  // The first call, without a buffer, only reports the size; the second fills it. The key export
  // and the signing below work the same way.
  if (CertStrToNameW(kEncoding, wideSubject.c_str(), CERT_X500_NAME_STR, nullptr, nullptr,
                     &nameSize, nullptr) == 0) {
    RaiseCryptError("CertStrToName");
  }
  TvqCryptData name(static_cast<int32_t>(nameSize));
  if (CertStrToNameW(kEncoding, wideSubject.c_str(), CERT_X500_NAME_STR, nullptr, name.Data(),
                     &nameSize, nullptr) == 0) {
    RaiseCryptError("CertStrToName");
  }

  // 3. Serial, little-endian, kept positive.
  std::string serialText = TrimmedText(serialNumber > 0 ? std::to_string(serialNumber) : "");
  if (serialText.empty()) {
    char ticks[9];
    std::snprintf(ticks, sizeof ticks, "%08X", static_cast<unsigned>(GetTickCount()));
    serialText = ticks;
  }
  // The decimal digits are read as hexadecimal: 1234 becomes bytes 12 34, reversed to 34 12, and
  // shows as serial 1234.
  TvqByteArray serial = ReverseBytes(HexTextToBytes(serialText));
  // The last byte is the most significant. Serial 8000 gives 00 80, whose top bit would make the
  // integer negative, so it becomes 00 80 00.
  if (!serial.empty() && serial.back() >= 0x80) {
    serial.push_back(0);
  }

  // 4. Body.
  DWORD keyInfoSize = 0;
  if (CryptExportPublicKeyInfo(handles.provider, keySpec, kEncoding, nullptr, &keyInfoSize) == 0) {
    RaiseCryptError("CryptExportPublicKeyInfo");
  }
  TvqCryptData keyInfo(static_cast<int32_t>(keyInfoSize));
  auto* publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(keyInfo.Data());
  if (CryptExportPublicKeyInfo(handles.provider, keySpec, kEncoding, publicKey, &keyInfoSize) ==
      0) {
    RaiseCryptError("CryptExportPublicKeyInfo");
  }
  // The structures take a non-const char pointer, hence a writable copy. The OID follows the
  // exported key's algorithm, since a named container may hold an EC key.
  char signatureOid[sizeof kSha256WithRsa];
  std::snprintf(signatureOid, sizeof signatureOid, "%s",
                std::string(publicKey->Algorithm.pszObjId) == kEcPublicKey ? kEcdsaWithSha256
                                                                           : kSha256WithRsa);
  CERT_INFO info{};
  info.dwVersion = CERT_V3;
  info.SerialNumber = CRYPT_INTEGER_BLOB{static_cast<DWORD>(serial.size()), serial.data()};
  info.SignatureAlgorithm.pszObjId = signatureOid;
  info.Issuer = CERT_NAME_BLOB{nameSize, name.Data()};
  info.Subject = info.Issuer;
  info.NotBefore = FileTimeOf(LocalToUtcTime(validFrom_));
  info.NotAfter = FileTimeOf(LocalToUtcTime(validTo_));
  // A shallow copy: its pointers still lead into keyInfo.
  info.SubjectPublicKeyInfo = *publicKey;

  // 5. Extensions.
  TvqCertificateExtensions extensions;
  if (keyUsage_ > 0) {
    extensions.Add(std::make_unique<TvqKeyUsageExtension>(keyUsage_));
  }
  if (enhancedKeyUsage_.Count() > 0) {
    extensions.Add(std::make_unique<TvqEnhancedKeyUsageExtension>(&enhancedKeyUsage_));
  }
  info.rgExtension = extensions.BuildArray();
  info.cExtension = static_cast<DWORD>(extensions.Count());

  // 6. Sign.
  CRYPT_ALGORITHM_IDENTIFIER signature{signatureOid, {0, nullptr}};
  DWORD encodedSize = 0;
  if (CryptSignAndEncodeCertificate(handles.provider, keySpec, X509_ASN_ENCODING,
                                    X509_CERT_TO_BE_SIGNED, &info, &signature, nullptr, nullptr,
                                    &encodedSize) == 0) {
    RaiseCryptError("CryptSignAndEncodeCertificate");
  }
  TvqCryptData encoded(static_cast<int32_t>(encodedSize));
  // encodedSize is updated to the length written, which is the one used below; an ECDSA
  // signature's encoding varies in length.
  if (CryptSignAndEncodeCertificate(handles.provider, keySpec, X509_ASN_ENCODING,
                                    X509_CERT_TO_BE_SIGNED, &info, &signature, nullptr,
                                    encoded.Data(), &encodedSize) == 0) {
    RaiseCryptError("CryptSignAndEncodeCertificate");
  }

  // 7. The certificate, naming its key for the TLS provider.
  auto certificate =
      std::make_unique<TvqCertificate>(encoded.Data(), static_cast<int32_t>(encodedSize));
  certificate->SetKeyProviderInfo(keyName_, csp_, providerType_, static_cast<int32_t>(keySpec));
  return certificate;
}

// The three revocation scopes exclude each other, and the first match wins: rfCheckAll with
// rfExcludeRoot and rfCacheEndCert gives 0x20000001. With no scope set, no scope bit is passed.
uint32_t TvqCertificateStore::ChainFlagsToNative(TvqCertificateChainVerifyFlags flags) {
  uint32_t native = 0;
  if (flags.Contains(rfCheckEndOnly)) {
    native |= 0x10000000;  // CERT_CHAIN_REVOCATION_CHECK_END_CERT
  } else if (flags.Contains(rfCheckAll)) {
    native |= 0x20000000;  // CERT_CHAIN_REVOCATION_CHECK_CHAIN
  } else if (flags.Contains(rfExcludeRoot)) {
    native |= 0x40000000;  // CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT
  }
  if (flags.Contains(rfCacheEndCert)) {
    native |= 0x1;  // CERT_CHAIN_CACHE_END_CERT
  }
  if (flags.Contains(rfCheckCacheOnly)) {
    native |= 0x80000000;  // CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY
  }
  if (flags.Contains(rfUseCacheOnlyUrlRetrieval)) {
    native |= 0x4;  // CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL
  }
  if (flags.Contains(rfDisableRootAutoUpdate)) {
    native |= 0x100;  // CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE
  }
  if (flags.Contains(rfAccumulativeTimeout)) {
    native |= 0x8000000;  // CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT
  }
  return native;
}

void TvqCertificateStore::DoCertificateVerified(TvqCertificate* certificate, int32_t trustStatus,
                                                int32_t trustInfo) {
  if (OnCertificateVerified) {
    OnCertificateVerified(this, certificate, trustStatus, trustInfo);
  }
}
