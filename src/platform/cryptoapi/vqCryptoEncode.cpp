/*
 * Translates between DER bytes and CryptoAPI structures for five kinds of certificate data,
 * leaving most of the ASN.1 work to OpenSSL. Both entry points check their arguments, let StructOf
 * reduce the caller's number or OID to a kind, and switch on that. Decoding parses the input,
 * copies what it needs into C++ containers and lays out the result from those alone through
 * ReturnLayout. Encoding builds the DER in a byte vector that ReturnBytes hands to the caller, and
 * covers only octet strings, key usage and enhanced key usage. Calls share no state here.
 */
#include "platform/cryptoapi/vqCryptoEncode.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "platform/cryptoapi/vqCryptoAsn1.h"
#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoLayout.h"
#include "platform/cryptoapi/vqCryptoText.h"

namespace cryptoapi {

namespace {

// One kind for each structure layout, not for each identifier: subject and issuer alternative
// names share kAltName, and a subject key identifier is just kOctets.
enum class TvqStruct { kUnknown, kName, kAltName, kOctets, kKeyUsage, kEnhancedKeyUsage };

// The type argument is either a small integer cast to a pointer or a real string holding a dotted
// OID. The range must be tested first, because reading a small integer as a string would access an
// invalid address. Unlisted numbers and OIDs both give kUnknown, which the callers turn into an
// error.
TvqStruct StructOf(LPCSTR type) {
  auto number = reinterpret_cast<uintptr_t>(type);
  if (number <= 0xFFFF) {
    // A name can be asked for by number only; the string branch below has no OID for it.
    if (type == X509_NAME_STRUCT)
      return TvqStruct::kName;
    if (type == X509_ALTERNATE_NAME)
      return TvqStruct::kAltName;
    if (type == X509_OCTET_STRING)
      return TvqStruct::kOctets;
    if (type == X509_KEY_USAGE)
      return TvqStruct::kKeyUsage;
    if (type == X509_ENHANCED_KEY_USAGE)
      return TvqStruct::kEnhancedKeyUsage;
    return TvqStruct::kUnknown;
  }
  // Compared as text, so the caller's OID string need not be the same pointer as the constant.
  std::string text = type;
  if (text == szOID_SUBJECT_ALT_NAME2 || text == szOID_ISSUER_ALT_NAME2)
    return TvqStruct::kAltName;
  if (text == szOID_SUBJECT_KEY_IDENTIFIER)
    return TvqStruct::kOctets;
  if (text == szOID_KEY_USAGE)
    return TvqStruct::kKeyUsage;
  if (text == szOID_ENHANCED_KEY_USAGE)
    return TvqStruct::kEnhancedKeyUsage;
  return TvqStruct::kUnknown;
}

// Parses the whole of the bytes with d2i; null when they are not exactly one value.
template <typename T, typename Parse, typename Free>
T* ParseWhole(const BYTE* data, DWORD size, Parse parse, Free free) {
  // The parser advances this copy of the pointer past what it consumed, which is how trailing
  // bytes are noticed. For 04 01 AA 00 it stops after three of the four bytes, so the value is
  // freed and null returned.
  const unsigned char* p = data;
  // The cast cannot turn negative, even where long has 32 bits, because CryptDecodeObject rejects
  // sizes above the int maximum.
  T* value = parse(nullptr, &p, static_cast<long>(size));
  // A failed parse leaves entries in the thread's OpenSSL error queue; they are dropped so that a
  // later OpenSSL call is not blamed for them.
  ERR_clear_error();
  if (value != nullptr && p != data + size) {
    free(value);
    return nullptr;
  }
  return value;
}

// Maps the ASN.1 string tag of an attribute to its CryptoAPI value type. A tag without a
// counterpart becomes an encoded blob, for which RdnValue keeps the tag and length as well, since
// the type alone no longer tells how to read the content.
DWORD RdnValueType(int type) {
  switch (type) {
    case V_ASN1_OCTET_STRING:
      return CERT_RDN_OCTET_STRING;
    case V_ASN1_NUMERICSTRING:
      return CERT_RDN_NUMERIC_STRING;
    case V_ASN1_PRINTABLESTRING:
      return CERT_RDN_PRINTABLE_STRING;
    case V_ASN1_T61STRING:
      return CERT_RDN_T61_STRING;
    case V_ASN1_IA5STRING:
      return CERT_RDN_IA5_STRING;
    case V_ASN1_VISIBLESTRING:
      return CERT_RDN_VISIBLE_STRING;
    case V_ASN1_UNIVERSALSTRING:
      return CERT_RDN_UNIVERSAL_STRING;
    case V_ASN1_BMPSTRING:
      return CERT_RDN_BMP_STRING;
    case V_ASN1_UTF8STRING:
      return CERT_RDN_UTF8_STRING;
    default:
      return CERT_RDN_ENCODED_BLOB;
  }
}

// The value blob of a name attribute, as RdnValueType describes it.
TvqBytes RdnValue(const ASN1_STRING* value, DWORD type) {
  // These three types are delivered as UTF-16 while dwValueType still names the original ASN.1
  // type. The size is in bytes, without a terminator: a UTF-8 "Zoë" of 4 bytes becomes 3 code
  // units, so 6 bytes.
  if (type == CERT_RDN_UTF8_STRING || type == CERT_RDN_BMP_STRING ||
      type == CERT_RDN_UNIVERSAL_STRING) {
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    // Text that cannot be converted yields an empty value; the rest of the name is still decoded.
    if (length < 0) {
      ERR_clear_error();
      return {};
    }
    std::u16string wide = Utf8ToWide(
        std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length)));
    OPENSSL_free(utf8);
    const auto* bytes = reinterpret_cast<const BYTE*>(wide.data());
    return TvqBytes(bytes, bytes + wide.size() * sizeof(WCHAR));
  }
  if (type == CERT_RDN_ENCODED_BLOB) {
    // The value is wrapped in an ASN1_TYPE so that it is encoded again with its own tag.
    // ASN1_TYPE_set1 copies it, so freeing the wrapper leaves the name's entry untouched.
    ASN1_TYPE* any = ASN1_TYPE_new();
    TvqBytes out;
    if (any != nullptr && ASN1_TYPE_set1(any, ASN1_STRING_type(value), value) == 1) {
      out = DerOf(any, [](const ASN1_TYPE* v, unsigned char** p) { return i2d_ASN1_TYPE(v, p); });
    }
    ASN1_TYPE_free(any);
    return out;
  }
  // The remaining types are passed on as their raw content bytes, without conversion to wide text.
  const BYTE* data = ASN1_STRING_get0_data(value);
  return TvqBytes(data, data + ASN1_STRING_length(value));
}

// Decodes in two stages: the name is first regrouped into vectors, so that the number of RDNs and
// of attributes in each is known, then laid out as nested arrays. An empty name is valid and gives
// cRDN 0 with a null array.
BOOL DecodeName(const BYTE* data, DWORD size, void* out, DWORD* outSize) {
  TvqX509Name name(ParseWhole<X509_NAME>(data, size, d2i_X509_NAME, X509_NAME_free));
  if (name == nullptr) {
    return Fail(CRYPT_E_ASN1_BADTAG);
  }
  struct Attribute {
    std::string oid;
    DWORD type;
    TvqBytes value;
  };
  std::vector<std::vector<Attribute>> rdns;
  int count = X509_NAME_entry_count(name.get());
  int lastSet = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name.get(), i);
    // OpenSSL keeps a name as one flat list in which entries of the same RDN carry the same set
    // number. A change of number therefore starts a new RDN: sets 0, 1, 1, 2 give three RDNs with
    // 1, 2 and 1 attributes.
    if (rdns.empty() || X509_NAME_ENTRY_set(entry) != lastSet) {
      rdns.emplace_back();
      lastSet = X509_NAME_ENTRY_set(entry);
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    DWORD type = RdnValueType(ASN1_STRING_type(value));
    rdns.back().push_back(
        {OidText(X509_NAME_ENTRY_get_object(entry)), type, RdnValue(value, type)});
  }
  return ReturnLayout(out, outSize, [&](TvqLayout& layout) {
    auto* info = layout.Make<CERT_NAME_INFO>();
    info->cRDN = static_cast<DWORD>(rdns.size());
    info->rgRDN = rdns.empty() ? nullptr : layout.Make<CERT_RDN>(rdns.size());
    for (size_t r = 0; r < rdns.size(); ++r) {
      CERT_RDN& rdn = info->rgRDN[r];
      rdn.cRDNAttr = static_cast<DWORD>(rdns[r].size());
      rdn.rgRDNAttr = layout.Make<CERT_RDN_ATTR>(rdns[r].size());
      for (size_t a = 0; a < rdns[r].size(); ++a) {
        const Attribute& attribute = rdns[r][a];
        CERT_RDN_ATTR& target = rdn.rgRDNAttr[a];
        target.pszObjId = layout.CopyText(attribute.oid);
        target.dwValueType = attribute.type;
        target.Value.cbData = static_cast<DWORD>(attribute.value.size());
        // Aligned for wide text, with a NUL code unit after the value so that a text value
        // is also a C string.
        target.Value.pbData =
            reinterpret_cast<BYTE*>(layout.Make<WCHAR>(attribute.value.size() / sizeof(WCHAR) + 2));
        // The room is counted in code units and rounds down before 2 is added: 5 bytes get 5 / 2 +
        // 2 = 4 units, or 8 bytes, so even after an odd last byte a whole aligned unit remains.
        if (!attribute.value.empty()) {
          std::memcpy(target.Value.pbData, attribute.value.data(), attribute.value.size());
        }
      }
    }
  });
}

// Meant for the IA5 strings of alternative names: ASCII is a subset of UTF-8, so the bytes can be
// converted directly. The length comes from the ASN.1 string, not from a terminator.
std::u16string WideOf(const ASN1_STRING* text) {
  const BYTE* data = ASN1_STRING_get0_data(text);
  return Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data),
                                     static_cast<size_t>(ASN1_STRING_length(text))));
}

// Every general name yields one entry, in the order of the input, so indexes match the encoded
// list. The parsed names are released before the layout is built, which is why each entry holds
// copies of its text, OID or bytes.
BOOL DecodeAltName(const BYTE* data, DWORD size, void* out, DWORD* outSize) {
  GENERAL_NAMES* names =
      ParseWhole<GENERAL_NAMES>(data, size, d2i_GENERAL_NAMES, GENERAL_NAMES_free);
  if (names == nullptr) {
    return Fail(CRYPT_E_ASN1_BADTAG);
  }
  struct Entry {
    DWORD choice;
    std::u16string text;  // e-mail, DNS name, URL
    std::string oid;      // other name, registered identifier
    TvqBytes bytes;       // other name's value, directory name, IP address, X.400, EDI
  };
  std::vector<Entry> entries;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    Entry entry{0, {}, {}, {}};
    switch (name->type) {
      case GEN_EMAIL:
        entry = {CERT_ALT_NAME_RFC822_NAME, WideOf(name->d.rfc822Name), {}, {}};
        break;
      case GEN_DNS:
        entry = {CERT_ALT_NAME_DNS_NAME, WideOf(name->d.dNSName), {}, {}};
        break;
      case GEN_URI:
        entry = {CERT_ALT_NAME_URL, WideOf(name->d.uniformResourceIdentifier), {}, {}};
        break;
      // The address stays in network byte order as encoded: 4 bytes for IPv4, 16 for IPv6.
      case GEN_IPADD: {
        const BYTE* address = ASN1_STRING_get0_data(name->d.iPAddress);
        entry = {CERT_ALT_NAME_IP_ADDRESS,
                 {},
                 {},
                 TvqBytes(address, address + ASN1_STRING_length(name->d.iPAddress))};
        break;
      }
      case GEN_RID:
        entry = {CERT_ALT_NAME_REGISTERED_ID, {}, OidText(name->d.registeredID), {}};
        break;
      // A directory name is handed out as DER, which the caller can pass back to CryptDecodeObject
      // as X509_NAME_STRUCT to read its attributes.
      case GEN_DIRNAME:
        entry = {CERT_ALT_NAME_DIRECTORY_NAME,
                 {},
                 {},
                 DerOf(name->d.directoryName,
                       [](const X509_NAME* v, unsigned char** p) { return i2d_X509_NAME(v, p); })};
        break;
      // The OID tells what the value means; the value itself stays DER with its own tag, as it may
      // be of any ASN.1 type.
      case GEN_OTHERNAME:
        entry = {CERT_ALT_NAME_OTHER_NAME,
                 {},
                 OidText(name->d.otherName->type_id),
                 DerOf(name->d.otherName->value,
                       [](const ASN1_TYPE* v, unsigned char** p) { return i2d_ASN1_TYPE(v, p); })};
        break;
      // X.400 addresses, and EDI party names below, are reported by their choice alone; no content
      // is extracted for them.
      case GEN_X400:
        entry = {CERT_ALT_NAME_X400_ADDRESS, {}, {}, {}};
        break;
      default:
        entry = {CERT_ALT_NAME_EDI_PARTY_NAME, {}, {}, {}};
        break;
    }
    entries.push_back(std::move(entry));
  }
  GENERAL_NAMES_free(names);
  return ReturnLayout(out, outSize, [&](TvqLayout& layout) {
    auto* info = layout.Make<CERT_ALT_NAME_INFO>();
    info->cAltEntry = static_cast<DWORD>(entries.size());
    info->rgAltEntry = entries.empty() ? nullptr : layout.Make<CERT_ALT_NAME_ENTRY>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      CERT_ALT_NAME_ENTRY& target = info->rgAltEntry[i];
      target.dwAltNameChoice = entry.choice;
      // The choice selects the active member of the entry's union. E-mail, DNS name and URL share
      // one text pointer, and IP address and directory name share one blob, so one assignment
      // serves each group.
      switch (entry.choice) {
        case CERT_ALT_NAME_RFC822_NAME:
        case CERT_ALT_NAME_DNS_NAME:
        case CERT_ALT_NAME_URL:
          target.pwszRfc822Name = layout.CopyWide(entry.text);
          break;
        case CERT_ALT_NAME_IP_ADDRESS:
        case CERT_ALT_NAME_DIRECTORY_NAME:
          target.IPAddress.cbData = static_cast<DWORD>(entry.bytes.size());
          target.IPAddress.pbData = layout.CopyBytes(entry.bytes.data(), entry.bytes.size());
          break;
        case CERT_ALT_NAME_REGISTERED_ID:
          target.pszRegisteredID = layout.CopyText(entry.oid);
          break;
        case CERT_ALT_NAME_OTHER_NAME: {
          auto* other = layout.Make<CERT_OTHER_NAME>();
          other->pszObjId = layout.CopyText(entry.oid);
          other->Value.cbData = static_cast<DWORD>(entry.bytes.size());
          other->Value.pbData = layout.CopyBytes(entry.bytes.data(), entry.bytes.size());
          target.pOtherName = other;
          break;
        }
        default:
          break;
      }
    }
  });
}

BOOL DecodeOctets(const BYTE* data, DWORD size, void* out, DWORD* outSize) {
  ASN1_OCTET_STRING* octets =
      ParseWhole<ASN1_OCTET_STRING>(data, size, d2i_ASN1_OCTET_STRING, ASN1_OCTET_STRING_free);
  if (octets == nullptr) {
    return Fail(CRYPT_E_ASN1_BADTAG);
  }
  const BYTE* bytes = ASN1_STRING_get0_data(octets);
  // Copied because the bytes belong to the OpenSSL object freed on the next line, while the layout
  // is filled after that.
  TvqBytes value(bytes, bytes + ASN1_STRING_length(octets));
  ASN1_OCTET_STRING_free(octets);
  return ReturnLayout(out, outSize, [&](TvqLayout& layout) {
    auto* blob = layout.Make<CRYPT_DATA_BLOB>();
    blob->cbData = static_cast<DWORD>(value.size());
    blob->pbData = layout.CopyBytes(value.data(), value.size());
  });
}

BOOL DecodeKeyUsage(const BYTE* data, DWORD size, void* out, DWORD* outSize) {
  ASN1_BIT_STRING* bits =
      ParseWhole<ASN1_BIT_STRING>(data, size, d2i_ASN1_BIT_STRING, ASN1_BIT_STRING_free);
  if (bits == nullptr) {
    return Fail(CRYPT_E_ASN1_BADTAG);
  }
  const BYTE* bytes = ASN1_STRING_get0_data(bits);
  TvqBytes value(bytes, bytes + ASN1_STRING_length(bits));
  // OpenSSL stores the count of unused bits in the low three bits of flags, valid only with the
  // bits-left flag. For the DER 03 02 05 A0 the result is one byte A0 with cUnusedBits 5. It must
  // be read before the object is freed.
  DWORD unused = (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 ? bits->flags & 0x07 : 0;
  ASN1_BIT_STRING_free(bits);
  return ReturnLayout(out, outSize, [&](TvqLayout& layout) {
    auto* blob = layout.Make<CRYPT_BIT_BLOB>();
    blob->cbData = static_cast<DWORD>(value.size());
    blob->pbData = layout.CopyBytes(value.data(), value.size());
    blob->cUnusedBits = unused;
  });
}

BOOL DecodeEnhancedKeyUsage(const BYTE* data, DWORD size, void* out, DWORD* outSize) {
  EXTENDED_KEY_USAGE* usage =
      ParseWhole<EXTENDED_KEY_USAGE>(data, size, d2i_EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free);
  if (usage == nullptr) {
    return Fail(CRYPT_E_ASN1_BADTAG);
  }
  // The OIDs are turned into text first, so the layout can make the pointer array in one piece and
  // then point each slot at its own copied string. An empty list gives a null array.
  std::vector<std::string> oids;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) {
    oids.push_back(OidText(sk_ASN1_OBJECT_value(usage, i)));
  }
  EXTENDED_KEY_USAGE_free(usage);
  return ReturnLayout(out, outSize, [&](TvqLayout& layout) {
    auto* info = layout.Make<CERT_ENHKEY_USAGE>();
    info->cUsageIdentifier = static_cast<DWORD>(oids.size());
    info->rgpszUsageIdentifier = oids.empty() ? nullptr : layout.Make<char*>(oids.size());
    for (size_t i = 0; i < oids.size(); ++i) {
      info->rgpszUsageIdentifier[i] = layout.CopyText(oids[i]);
    }
  });
}

// Produces the shortest bit string, so trailing zero bits are not kept and decoding the result may
// give another cUnusedBits than was passed in: one byte A0 with cUnusedBits 0 is written as 03 02
// 05 A0, with 5 unused bits.
BOOL EncodeKeyUsage(const CRYPT_BIT_BLOB& blob, TvqBytes& out) {
  if (blob.cbData > 0 && blob.pbData == nullptr) {
    return Fail(E_INVALIDARG);
  }
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  TvqBytes value(blob.pbData, blob.pbData + blob.cbData);
  // Bits declared unused are cleared, or they would be encoded as set usages. With 5 unused bits
  // the mask is E0, so AF becomes A0. A count of 8 or more leaves the last byte as given.
  if (!value.empty() && blob.cUnusedBits < 8) {
    value.back() &= static_cast<BYTE>(0xFF << blob.cUnusedBits);
  }
  // Without the bits-left flag the library drops trailing zero bits itself.
  if (bits == nullptr ||
      ASN1_BIT_STRING_set(bits, value.data(), static_cast<int>(value.size())) != 1) {
    ASN1_BIT_STRING_free(bits);
    return Fail(NTE_NO_MEMORY);
  }
  bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  out = DerOf(
      bits, [](const ASN1_BIT_STRING* v, unsigned char** p) { return i2d_ASN1_BIT_STRING(v, p); });
  ASN1_BIT_STRING_free(bits);
  return out.empty() ? Fail(CRYPT_E_BAD_ENCODE) : 1;
}

BOOL EncodeEnhancedKeyUsage(const CERT_ENHKEY_USAGE& usage, TvqBytes& out) {
  if (usage.cUsageIdentifier > 0 && usage.rgpszUsageIdentifier == nullptr) {
    return Fail(E_INVALIDARG);
  }
  EXTENDED_KEY_USAGE* stack = sk_ASN1_OBJECT_new_null();
  if (stack == nullptr) {
    return Fail(NTE_NO_MEMORY);
  }
  for (DWORD i = 0; i < usage.cUsageIdentifier; ++i) {
    TvqAsn1Object oid = ParseOid(usage.rgpszUsageIdentifier[i]);
    // Ownership moves to the stack only when the push succeeds. Until then the smart pointer frees
    // the object on the error path, while freeing the stack takes care of those pushed earlier.
    if (oid == nullptr || sk_ASN1_OBJECT_push(stack, oid.get()) <= 0) {
      EXTENDED_KEY_USAGE_free(stack);
      ERR_clear_error();
      return Fail(CRYPT_E_OID_FORMAT);
    }
    // Must follow the successful push: without it both the smart pointer and the stack would free
    // the same object.
    oid.release();
  }
  out = DerOf(stack, [](const EXTENDED_KEY_USAGE* v, unsigned char** p) {
    return i2d_EXTENDED_KEY_USAGE(v, p);
  });
  EXTENDED_KEY_USAGE_free(stack);
  return out.empty() ? Fail(CRYPT_E_BAD_ENCODE) : 1;
}

BOOL EncodeOctets(const CRYPT_DATA_BLOB& blob, TvqBytes& out) {
  if (blob.cbData > 0 && blob.pbData == nullptr) {
    return Fail(E_INVALIDARG);
  }
  TvqBytes content(blob.pbData, blob.pbData + blob.cbData);
  // AppendDer adds to what is there, so earlier content is removed first. The bytes AA BB CC come
  // out as 04 03 AA BB CC, and an empty blob as 04 00.
  out.clear();
  AppendDer(out, V_ASN1_OCTET_STRING, content);
  return 1;
}

}  // namespace

// pvStructInfo is cast to whatever structure the type selects, so the two must agree; nothing here
// can check it. Names and alternative names are decoded only, and asking to encode them fails with
// CRYPT_E_BAD_ENCODE like an unknown type.
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded) {
  // Only the X.509 bit is required; other encoding bits may be set alongside it and have no
  // effect.
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pvStructInfo == nullptr ||
      lpszStructType == nullptr || pcbEncoded == nullptr) {
    return Fail(E_INVALIDARG);
  }
  try {
    TvqBytes der;
    BOOL ok;
    switch (StructOf(lpszStructType)) {
      case TvqStruct::kKeyUsage:
        ok = EncodeKeyUsage(*static_cast<const CRYPT_BIT_BLOB*>(pvStructInfo), der);
        break;
      case TvqStruct::kEnhancedKeyUsage:
        ok = EncodeEnhancedKeyUsage(*static_cast<const CERT_ENHKEY_USAGE*>(pvStructInfo), der);
        break;
      case TvqStruct::kOctets:
        ok = EncodeOctets(*static_cast<const CRYPT_DATA_BLOB*>(pvStructInfo), der);
        break;
      default:
        return Fail(CRYPT_E_BAD_ENCODE);
    }
    return ok != 0 ? ReturnBytes(der, pbEncoded, pcbEncoded) : 0;
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
}

// The flags argument is unnamed and has no effect. A null pvStructInfo is not rejected here but
// passed on to ReturnLayout, whereas pcbStructInfo is required.
BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                       DWORD cbEncoded, DWORD, void* pvStructInfo, DWORD* pcbStructInfo) {
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || lpszStructType == nullptr ||
      pcbStructInfo == nullptr || (pbEncoded == nullptr && cbEncoded > 0)) {
    return Fail(E_INVALIDARG);
  }
  // No DER value is empty, and OpenSSL string lengths are ints, so both extremes are refused as
  // bad encoding before a parser sees them.
  if (cbEncoded == 0 || cbEncoded > static_cast<DWORD>(std::numeric_limits<int>::max())) {
    return Fail(CRYPT_E_ASN1_BADTAG);
  }
  try {
    switch (StructOf(lpszStructType)) {
      case TvqStruct::kName:
        return DecodeName(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
      case TvqStruct::kAltName:
        return DecodeAltName(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
      case TvqStruct::kOctets:
        return DecodeOctets(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
      case TvqStruct::kKeyUsage:
        return DecodeKeyUsage(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
      case TvqStruct::kEnhancedKeyUsage:
        return DecodeEnhancedKeyUsage(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
      default:
        return Fail(CRYPT_E_BAD_ENCODE);
    }
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
}

}  // namespace cryptoapi
