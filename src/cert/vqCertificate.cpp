/*
 * Turns a provider's certificate context into ready-made texts and numbers, and encodes extensions
 * for a new certificate. Both constructors obtain a context reference and run LoadFields;
 * SetKeyProviderInfo writes a property to the context and runs it again. Results of variable
 * length go through ReadVariable, whose callers decide whether a failure means an absent value or
 * an error. For encoding, BuildArray has each extension fill one record whose value points into a
 * buffer of that extension, so the extensions must stay alive and unencoded while the array is in
 * use.
 */
#include "cert/vqCertificate.h"

#include <cstring>
#include <vector>

#include "platform/cryptoapi/vqCryptoText.h"
#include "util/vqTranslator.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Provider text (UTF-16) as the system's single-byte text.
std::string AnsiOf(std::u16string_view wide) {
  std::string utf8 = cryptoapi::WideToUtf8(wide);
  return TvqTranslator::GetString(reinterpret_cast<const uint8_t*>(utf8.data()),
                                  static_cast<int32_t>(utf8.size()), "utf-8");
}

// A provider result of the length protocol, in an aligned block; false when the call
// fails with what the caller looks at in the last error.
template <typename Call>
bool ReadVariable(std::vector<std::max_align_t>& block, DWORD& size, Call call) {
  // The first call has no buffer and asks for the size; the second fills the block and leaves in
  // size what the provider reports as written.
  size = 0;
  if (call(nullptr, &size) == 0) {
    return false;
  }
  // The division rounds down and the extra unit covers the rest: with 16-byte units, 40 bytes give
  // 2 + 1 units, or 48 bytes. A size of 0 still gives one unit, so the second call never gets a
  // null buffer and is not taken for another size query.
  block.assign(size / sizeof(std::max_align_t) + 1, std::max_align_t{});
  return call(block.data(), &size) != 0;
}

std::string NameString(PCCERT_CONTEXT context, DWORD flags) {
  DWORD length =
      CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
  // The length counts the closing null, so 1 means an empty name.
  if (length <= 1) {
    return std::string();
  }
  std::u16string text(length, u'\0');
  length = CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text.data(),
                              length);
  // Going through c_str() ends the view at the first null, which leaves the terminator out of the
  // result.
  return AnsiOf(std::u16string_view(text.c_str()));
}

bool IsWideValue(DWORD type) {
  return type == CERT_RDN_UTF8_STRING || type == CERT_RDN_BMP_STRING ||
         type == CERT_RDN_UNIVERSAL_STRING;
}

// The subject comes first: the first RDN whose address attribute has text wins. Otherwise the
// first RFC 822 entry of the alternative names is taken. No address gives an empty text, but a
// name or extension that cannot be decoded raises.
std::string MailAddressOf(PCCERT_CONTEXT context) {
  const CERT_INFO& info = *context->pCertInfo;
  std::vector<std::max_align_t> block;
  DWORD size = 0;
  if (!ReadVariable(block, size, [&](void* out, DWORD* outSize) {
        return CryptDecodeObject(kEncoding, X509_NAME_STRUCT, info.Subject.pbData,
                                 info.Subject.cbData, 0, out, outSize);
      })) {
    RaiseCryptError("CryptDecodeObject");
  }
  const auto* name = reinterpret_cast<const CERT_NAME_INFO*>(block.data());
  for (DWORD r = 0; r < name->cRDN; ++r) {
    const CERT_RDN& rdn = name->rgRDN[r];
    std::string text;
    for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
      const CERT_RDN_ATTR& attribute = rdn.rgRDNAttr[a];
      if (!SameText(attribute.pszObjId, szOID_RSA_emailAddr)) {
        continue;
      }
      if (IsWideValue(attribute.dwValueType)) {
        // cbData counts bytes, while the view counts 16-bit units: 20 bytes make 10 units.
        text = AnsiOf(std::u16string_view(reinterpret_cast<const char16_t*>(attribute.Value.pbData),
                                          attribute.Value.cbData / sizeof(char16_t)));
      } else {
        text = TvqTranslator::GetString(attribute.Value.pbData,
                                        static_cast<int32_t>(attribute.Value.cbData), "us-ascii");
      }
      // Later address attributes of the same RDN are not looked at; if this one was empty, the
      // search goes on with the next RDN.
      break;
    }
    if (!text.empty()) {
      return text;
    }
  }
  CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension);
  if (extension == nullptr) {
    return std::string();
  }
  // This reuses block, so name and all it points to must not be used from here on.
  if (!ReadVariable(block, size, [&](void* out, DWORD* outSize) {
        return CryptDecodeObject(kEncoding, szOID_SUBJECT_ALT_NAME2, extension->Value.pbData,
                                 extension->Value.cbData, 0, out, outSize);
      })) {
    RaiseCryptError("CryptDecodeObject");
  }
  const auto* names = reinterpret_cast<const CERT_ALT_NAME_INFO*>(block.data());
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    if (names->rgAltEntry[i].dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME) {
      return AnsiOf(cryptoapi::WideText(names->rgAltEntry[i].pwszRfc822Name));
    }
  }
  return std::string();
}

// The serial's digits, most significant byte first. A sign byte that only keeps the
// number positive is not shown, so that the digits are those of the serial as written.
std::string SerialTextOf(const CRYPT_INTEGER_BLOB& serial) {
  // The provider stores the least significant byte first. Bytes 34 92 00 lose the 00, because 92
  // has its top bit set, and are then reversed to 92 34. In 34 12 00 the zero stays, and so does a
  // serial of a single 00.
  DWORD count = serial.cbData;
  if (count > 1 && serial.pbData[count - 1] == 0 && serial.pbData[count - 2] >= 0x80) {
    --count;
  }
  TvqByteArray bytes(serial.pbData, serial.pbData + count);
  TvqByteArray reversed = ReverseBytes(bytes);
  return BytesToHexText(reversed.data(), static_cast<int32_t>(reversed.size()));
}

TvqDateTime LocalTimeOf(const FILETIME& time) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. A
  // time of zero stays 0 instead of being converted.
  int64_t ticks = static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
  return ticks == 0 ? 0 : FileTimeToLocalDateTime(ticks);
}

}  // namespace

TvqCertificate::TvqCertificate(PCCERT_CONTEXT context) {
  context_ = CertDuplicateCertificateContext(context);
  if (context_ == nullptr) {
    RaiseCryptError("CertDuplicateCertificateContext");
  }
  try {
    // The destructor does not run for an object whose constructor throws, so the reference is
    // released here if loading fails.
    LoadFields();
  } catch (...) {
    CertFreeCertificateContext(context_);
    throw;
  }
}

TvqCertificate::TvqCertificate(const uint8_t* data, int32_t size) {
  // A size of zero or less does not reach the provider: -1 cast to DWORD would ask for 4294967295
  // bytes.
  context_ =
      size > 0 ? CertCreateCertificateContext(kEncoding, data, static_cast<DWORD>(size)) : nullptr;
  if (context_ == nullptr) {
    if (size <= 0) {
      // No provider call was made in this case, so without this the last error would be a leftover
      // from earlier work.
      SetLastError(CRYPT_E_ASN1_BADTAG);
    }
    RaiseCryptError("CertCreateCertificateContext");
  }
  try {
    LoadFields();
  } catch (...) {
    CertFreeCertificateContext(context_);
    throw;
  }
}

TvqCertificate::~TvqCertificate() {
  CertFreeCertificateContext(context_);
}

void TvqCertificate::SetKeyProviderInfo(const std::string& containerName,
                                        const std::string& providerName, int32_t providerType,
                                        int32_t keySpec) {
  auto wide = [](const std::string& text) {
    TvqByteArray utf8 = TvqTranslator::GetBytes(text, "utf-8");
    return cryptoapi::Utf8ToWide(
        std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
  };
  std::u16string container = wide(containerName);
  std::u16string provider = wide(providerName);
  CRYPT_KEY_PROV_INFO info{};
  // The structure borrows the two texts, so container and provider must live until the property
  // call returns.
  info.pwszContainerName = container.data();
  info.pwszProvName = provider.data();
  info.dwProvType = static_cast<DWORD>(providerType);
  info.dwKeySpec = static_cast<DWORD>(keySpec);
  if (CertSetCertificateContextProperty(context_, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) == 0) {
    RaiseCryptError("CertSetCertificateContextProperty");
  }
  // Makes KeyContainer show the new property. When setting the property fails, the raise above
  // comes first and the fields keep their values.
  LoadFields();
}

std::string TvqCertificate::OidDisplayName(const std::string& oid) {
  const CRYPT_OID_INFO* info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid.c_str(), 0);
  return info != nullptr ? AnsiOf(cryptoapi::WideText(info->pwszName)) : oid;
}

// Can run more than once on one object, so the optional texts are cleared before each read; a
// value that is now absent does not keep its old text. The reads share one block, and pointers
// into it are finished with before the next read overwrites it.
void TvqCertificate::LoadFields() {
  const CERT_INFO& info = *context_->pCertInfo;
  subjectDisplayName_ = NameString(context_, 0);
  issuerDisplayName_ = NameString(context_, CERT_NAME_ISSUER_FLAG);
  mailAddress_ = MailAddressOf(context_);
  serialText_ = SerialTextOf(info.SerialNumber);
  notBeforeTime_ = LocalTimeOf(info.NotBefore);
  notAfterTime_ = LocalTimeOf(info.NotAfter);

  std::vector<std::max_align_t> block;
  DWORD size = 0;
  friendlyText_.clear();
  if (ReadVariable(block, size, [&](void* out, DWORD* outSize) {
        return CertGetCertificateContextProperty(context_, CERT_FRIENDLY_NAME_PROP_ID, out,
                                                 outSize);
      })) {
    std::u16string_view text(reinterpret_cast<const char16_t*>(block.data()),
                             size / sizeof(char16_t));
    // The size may include the closing null, so the text is cut there; with no null, find gives
    // npos and substr keeps everything.
    friendlyText_ = AnsiOf(text.substr(0, text.find(u'\0')));
  }

  usageOids_.clear();
  if (ReadVariable(block, size, [&](void* out, DWORD* outSize) {
        return CertGetEnhancedKeyUsage(context_, 0, static_cast<CERT_ENHKEY_USAGE*>(out), outSize);
      })) {
    const auto* usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(block.data());
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
      const char* oid = usage->rgpszUsageIdentifier[i];
      if (oid != nullptr && *oid != '\0') {
        usageOids_ += TvqTranslator::GetString(reinterpret_cast<const uint8_t*>(oid),
                                               static_cast<int32_t>(std::strlen(oid)), "us-ascii");
        usageOids_ += ",";
      }
    }
    if (!usageOids_.empty()) {
      // Each identifier was added with a comma after it, so the last comma goes: "a,b," becomes
      // "a,b".
      usageOids_.pop_back();
    }
  } else if (GetLastError() != CRYPT_E_NOT_FOUND) {
    // CRYPT_E_NOT_FOUND only means that no usage is stated and leaves the text empty; other errors
    // are real failures.
    RaiseCryptError("CertGetEnhancedKeyUsage");
  }

  // The provider counts versions from 0, so a version 3 certificate gives 2. A value above CERT_V3
  // is reported as 0, the same as version 1.
  formatVersion_ = info.dwVersion <= CERT_V3 ? static_cast<int32_t>(info.dwVersion) : 0;
  signatureOid_ = info.SignatureAlgorithm.pszObjId;
  signatureAlgName_ = OidDisplayName(signatureOid_);
  keyAlgorithmOid_ = info.SubjectPublicKeyInfo.Algorithm.pszObjId;
  keyAlgName_ = OidDisplayName(keyAlgorithmOid_);
  keyBits_ = static_cast<int32_t>(
      CertGetPublicKeyLength(context_->dwCertEncodingType, &info.SubjectPublicKeyInfo));

  keyContainer_.clear();
  if (ReadVariable(block, size, [&](void* out, DWORD* outSize) {
        return CertGetCertificateContextProperty(context_, CERT_KEY_PROV_INFO_PROP_ID, out,
                                                 outSize);
      })) {
    const auto* provider = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    keyContainer_ = AnsiOf(cryptoapi::WideText(provider->pwszContainerName)).substr(0, size);
  }

  sha1Hash_.clear();
  if (ReadVariable(block, size, [&](void* out, DWORD* outSize) {
        return CertGetCertificateContextProperty(context_, CERT_SHA1_HASH_PROP_ID, out, outSize);
      })) {
    sha1Hash_ =
        BytesToHexText(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int32_t>(size));
  }

  subjectKeyIdText_.clear();
  CERT_EXTENSION* keyId =
      CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, info.cExtension, info.rgExtension);
  if (keyId != nullptr) {
    // A missing extension leaves the text empty, but one that is present and cannot be decoded
    // raises.
    if (!ReadVariable(block, size, [&](void* out, DWORD* outSize) {
          return CryptDecodeObject(kEncoding, szOID_SUBJECT_KEY_IDENTIFIER, keyId->Value.pbData,
                                   keyId->Value.cbData, 0, out, outSize);
        })) {
      RaiseCryptError("CryptDecodeObject");
    }
    const auto* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(block.data());
    subjectKeyIdText_ = BytesToHexText(blob->pbData, static_cast<int32_t>(blob->cbData));
  }
}

// Also runs from the destructor. A list that does not own its items forgets the pointers and
// leaves the certificates to their owner.
void TvqCertificateList::Clear() {
  if (ownsItems_) {
    for (TvqCertificate* certificate : items_) {
      delete certificate;
    }
  }
  items_.clear();
}

void TvqCertificateExtension::EncodeValue(CRYPT_OBJID_BLOB& value, LPCSTR structType,
                                          const void* structure) {
  encodedValue_.reset();
  // The old buffer has just been freed, so value is emptied at once. The new buffer stays in a
  // local until both calls succeed; a failure therefore leaves no encoded value and no pointer to
  // a freed one.
  value = CRYPT_OBJID_BLOB{0, nullptr};
  DWORD size = 0;
  if (CryptEncodeObject(kEncoding, structType, structure, nullptr, &size) == 0) {
    RaiseCryptError("CryptEncodeObject");
  }
  auto encoded = std::make_unique<TvqCryptData>(static_cast<int32_t>(size));
  std::memset(encoded->Data(), 0, size);
  if (CryptEncodeObject(kEncoding, structType, structure, encoded->Data(), &size) == 0) {
    RaiseCryptError("CryptEncodeObject");
  }
  // The first size may be larger than what was written. The pointer is taken after shrinking, so
  // it is right even if the data moved.
  encoded->Reduce(static_cast<int32_t>(size));
  value.cbData = size;
  value.pbData = encoded->Data();
  encodedValue_ = std::move(encoded);
}

void TvqKeyUsageExtension::Encode(CERT_EXTENSION& entry) {
  // The record keeps this pointer after Encode returns, so the text must be static; pszObjId also
  // wants writable characters.
  static char oid[] = "2.5.29.15";
  // Higher bits are dropped: 0x1A0 is encoded as 0xA0.
  BYTE usage = static_cast<BYTE>(usageBits_ & 0xFF);
  CRYPT_BIT_BLOB bits{1, &usage, 0};
  entry.pszObjId = oid;
  entry.fCritical = -1;
  EncodeValue(entry.Value, X509_KEY_USAGE, &bits);
}

void TvqEnhancedKeyUsageExtension::Encode(CERT_EXTENSION& entry) {
  static char oid[] = "2.5.29.37";
  // C-string copies of the lines, freed with these vectors, also when encoding raises.
  std::vector<std::string> lines;
  // A null list is encoded like an empty one, with a usage count of 0.
  if (usageList_ != nullptr) {
    lines.assign(usageList_->begin(), usageList_->end());
  }
  std::vector<char*> pointers;
  // Pointers are taken once lines is complete, because a vector that grows may move its strings
  // and leave them dangling.
  for (std::string& line : lines) {
    pointers.push_back(line.data());
  }
  CERT_ENHKEY_USAGE usage{static_cast<DWORD>(pointers.size()), pointers.data()};
  entry.pszObjId = oid;
  entry.fCritical = 0;
  EncodeValue(entry.Value, X509_ENHANCED_KEY_USAGE, &usage);
}

void TvqCertificateExtensions::Add(std::unique_ptr<TvqCertificateExtension> extension) {
  // The records no longer match the list once an extension is added, so BuildArray has to run
  // again.
  encodedArray_.clear();
  items_.push_back(std::move(extension));
}

void TvqCertificateExtensions::Clear() {
  // The records go first, since their values point into the extensions destroyed next.
  encodedArray_.clear();
  items_.clear();
}

CERT_EXTENSION* TvqCertificateExtensions::BuildArray() {
  // Encodes everything afresh, so a change such as SetUsageBits reaches the records with the next
  // call. Values from an earlier call are freed as their extensions encode again.
  encodedArray_.clear();
  if (items_.empty()) {
    return nullptr;
  }
  encodedArray_.assign(items_.size(), CERT_EXTENSION{});
  for (size_t i = 0; i < items_.size(); ++i) {
    items_[i]->Encode(encodedArray_[i]);
  }
  return encodedArray_.data();
}
