/*
 * Converts both ways between OpenSSL's ASN.1 objects and the records and byte strings of a
 * CryptoAPI-style interface. Reading takes an OpenSSL object to dotted text or, through DerOf, to
 * DER; algorithms and keys pass through TvqAlgorithm and TvqPublicKey, which the LayOut functions
 * place in a caller's layout. Writing goes the other way: AppendDer assembles the DER of a key or
 * integer by hand and OpenSSL decodes it, so what it cannot parse comes back as null. Nothing is
 * kept between calls.
 */
#include "platform/cryptoapi/vqCryptoAsn1.h"

#include <openssl/objects.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace cryptoapi {

namespace {

// Seconds from 1601-01-01 to 1970-01-01, and file-time ticks per second.
constexpr int64_t kEpochDifference = 11644473600;
constexpr int64_t kTicksPerSecond = 10000000;

}  // namespace

// The last argument of 1 asks OpenSSL for numbers only, so rsaEncryption comes out as
// 1.2.840.113549.1.1.1 and not as a name. Empty text stands for failure, and AlgorithmOf relies on
// that.
std::string OidText(const ASN1_OBJECT* object) {
  if (object == nullptr) {
    return std::string();
  }
  char buffer[128];
  int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  if (length < 0) {
    return std::string();
  }
  // OBJ_obj2txt returns the full length without the terminator, even when it had to cut the text.
  // Up to 127 characters fit the buffer; from 128 on, a second call fills a string of the right
  // size.
  if (static_cast<size_t>(length) < sizeof buffer) {
    return std::string(buffer, static_cast<size_t>(length));
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  OBJ_obj2txt(text.data(), length + 1, object, 1);
  text.resize(static_cast<size_t>(length));
  return text;
}

TvqAsn1Object ParseOid(const char* text) {
  if (text == nullptr || *text == '\0') {
    return nullptr;
  }
  // Digits and single dots, at least two arcs: OBJ_txt2obj would take names and more.
  size_t dots = 0;
  // Starting as if after a dot makes a leading dot fail the same test as a doubled one. "1.2.840"
  // passes with two dots, while "1..2", "1." and "12" are refused.
  char previous = '.';
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '.') {
      if (previous == '.') {
        return nullptr;
      }
      ++dots;
    } else if (*c < '0' || *c > '9') {
      return nullptr;
    }
    previous = *c;
  }
  if (previous == '.' || dots == 0) {
    return nullptr;
  }
  // The shape is right by now, but OpenSSL can still refuse the arcs, for example a first arc
  // above 2, so the result may be null.
  return TvqAsn1Object(OBJ_txt2obj(text, 1));
}

bool AlgorithmOf(const X509_ALGOR* algorithm, TvqAlgorithm& out) {
  const ASN1_OBJECT* object = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&object, &type, &value, algorithm);
  out.oid = OidText(object);
  out.parameters.clear();
  if (out.oid.empty()) {
    return false;
  }
  // Absent parameters differ from an explicit NULL, which goes on to be stored as the two bytes 05
  // 00.
  if (type == V_ASN1_UNDEF) {
    return true;
  }
  // X509_ALGOR_get0 lends a type and a value separately, while i2d_ASN1_TYPE wants one object, so
  // a temporary holds a copy of both.
  ASN1_TYPE* parameter = ASN1_TYPE_new();
  if (parameter == nullptr || ASN1_TYPE_set1(parameter, type, value) != 1) {
    ASN1_TYPE_free(parameter);
    return false;
  }
  out.parameters =
      DerOf(parameter, [](const auto* v, unsigned char** p) { return i2d_ASN1_TYPE(v, p); });
  ASN1_TYPE_free(parameter);
  return !out.parameters.empty();
}

bool PublicKeyOf(const X509_PUBKEY* key, TvqPublicKey& out) {
  const unsigned char* bits = nullptr;
  int length = 0;
  X509_ALGOR* algorithm = nullptr;
  if (key == nullptr || X509_PUBKEY_get0_param(nullptr, &bits, &length, &algorithm, key) != 1 ||
      !AlgorithmOf(algorithm, out.algorithm)) {
    return false;
  }
  // bits points into key, so the bytes are copied and out does not depend on key's lifetime.
  out.key.assign(bits, bits + length);
  return true;
}

bool PublicKeyOf(const EVP_PKEY* key, TvqPublicKey& out) {
  X509_PUBKEY* info = nullptr;
  // X509_PUBKEY_set takes a non-const key but only reads it.
  if (X509_PUBKEY_set(&info, const_cast<EVP_PKEY*>(key)) != 1) {
    return false;
  }
  bool ok = PublicKeyOf(info, out);
  X509_PUBKEY_free(info);
  return ok;
}

// Built from the inside out, because each DER header needs the length of its content: the
// algorithm's parts, then the algorithm and the key bits, then the outer sequence. An identifier
// ParseOid refuses gives an empty result.
TvqBytes PublicKeyInfoDer(const CERT_PUBLIC_KEY_INFO& info) {
  TvqAsn1Object oid = ParseOid(info.Algorithm.pszObjId);
  if (oid == nullptr) {
    return {};
  }
  TvqBytes algorithm = DerOf(
      oid.get(), [](const ASN1_OBJECT* v, unsigned char** p) { return i2d_ASN1_OBJECT(v, p); });
  if (info.Algorithm.Parameters.cbData > 0) {
    const BYTE* parameters = info.Algorithm.Parameters.pbData;
    algorithm.insert(algorithm.end(), parameters, parameters + info.Algorithm.Parameters.cbData);
  }
  // The content of a BIT STRING starts with a byte that counts the unused bits at its end, so a
  // key of 270 bytes makes 271 bytes of content.
  TvqBytes bits;
  bits.push_back(static_cast<BYTE>(info.PublicKey.cUnusedBits));
  if (info.PublicKey.cbData > 0) {
    bits.insert(bits.end(), info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
  }
  TvqBytes content;
  AppendDer(content, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, algorithm);
  AppendDer(content, V_ASN1_BIT_STRING, bits);
  TvqBytes out;
  AppendDer(out, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, content);
  return out;
}

TvqPkey PublicKeyFromInfo(const CERT_PUBLIC_KEY_INFO& info) {
  TvqBytes der = PublicKeyInfoDer(info);
  if (der.empty() || der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) {
    return nullptr;
  }
  const unsigned char* p = der.data();
  TvqPkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // The decoder must stop exactly at the last byte; a key with bytes left over is dropped.
  if (key != nullptr && p != der.data() + der.size()) {
    return nullptr;
  }
  return key;
}

void LayOutAlgorithm(TvqLayout& layout, const TvqAlgorithm& algorithm,
                     CRYPT_ALGORITHM_IDENTIFIER& out) {
  out.pszObjId = layout.CopyText(algorithm.oid);
  out.Parameters.cbData = static_cast<DWORD>(algorithm.parameters.size());
  out.Parameters.pbData =
      layout.CopyBytes(algorithm.parameters.data(), algorithm.parameters.size());
}

void LayOutPublicKey(TvqLayout& layout, const TvqPublicKey& key, CERT_PUBLIC_KEY_INFO& out) {
  LayOutAlgorithm(layout, key.algorithm, out.Algorithm);
  out.PublicKey.cbData = static_cast<DWORD>(key.key.size());
  out.PublicKey.pbData = layout.CopyBytes(key.key.data(), key.key.size());
  out.PublicKey.cUnusedBits = 0;
}

bool FileTimeOf(const ASN1_TIME* time, FILETIME& out) {
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    return false;
  }
  // timegm reads the parts as UTC, where mktime would apply the local time zone. 1970-01-01
  // 00:00:00 gives 0 seconds and so 116444736000000000 ticks.
  int64_t seconds = timegm(&parts);
  int64_t ticks = (seconds + kEpochDifference) * kTicksPerSecond;
  if (seconds + kEpochDifference < 0) {
    return false;
  }
  out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  out.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return true;
}

TvqAsn1Time Asn1TimeOf(const FILETIME& time) {
  uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  // The division drops fractions of a second. A file time of 0 gives -11644473600, the start of
  // 1601, so only the upper end needs a check.
  int64_t seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDifference;
  // 9999-12-31 23:59:59 UTC, the last time a GeneralizedTime holds.
  constexpr int64_t kLast = 253402300799;
  if (seconds > kLast) {
    return nullptr;
  }
  return TvqAsn1Time(ASN1_TIME_set(nullptr, static_cast<time_t>(seconds)));
}

TvqBytes LittleEndianInteger(const ASN1_INTEGER* value) {
  TvqBytes der =
      DerOf(value, [](const auto* v, unsigned char** p) { return i2d_ASN1_INTEGER(v, p); });
  int tag = 0;
  const BYTE* content = nullptr;
  size_t size = 0;
  if (!DerContent(der.data(), der.size(), tag, content, size)) {
    return {};
  }
  // The content is two's complement with the highest byte first: 128 is stored as 00 80 and comes
  // out as 80 00.
  TvqBytes out(content, content + size);
  std::reverse(out.begin(), out.end());
  return out;
}

TvqAsn1Integer IntegerOfLittleEndian(const BYTE* data, DWORD size) {
  // No bytes at all are read as 0.
  TvqBytes content(size == 0 ? 1 : size, 0);
  if (size > 0) {
    std::reverse_copy(data, data + size, content.begin());
  }
  // DER takes the shortest form: drop sign bytes that repeat the next byte's sign.
  size_t first = 0;
  // Input 01 00 becomes 00 01 and shrinks to 01. Input 80 00 becomes 00 80 and keeps its 00,
  // without which it would read as -128. One byte is left in any case.
  while (first + 1 < content.size() && ((content[first] == 0x00 && content[first + 1] < 0x80) ||
                                        (content[first] == 0xFF && content[first + 1] >= 0x80))) {
    ++first;
  }
  content.erase(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(first));
  TvqBytes der;
  AppendDer(der, V_ASN1_INTEGER, content);
  const unsigned char* p = der.data();
  return TvqAsn1Integer(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size())));
}

bool DerContent(const BYTE* data, size_t size, int& tag, const BYTE*& content,
                size_t& contentSize) {
  if (data == nullptr || size == 0 ||
      size > static_cast<size_t>(std::numeric_limits<long>::max())) {
    return false;
  }
  const unsigned char* p = data;
  long length = 0;
  int xclass = 0;
  int result = ASN1_get_object(&p, &length, &tag, &xclass, static_cast<long>(size));
  if ((result & 0x80) != 0 || result == 0x21) {  // error, or indefinite length
    return false;
  }
  content = p;
  contentSize = static_cast<size_t>(length);
  // The class bits join the tag number and the constructed bit is left out: a SEQUENCE gives 0x10,
  // a context-specific 0 gives 0x80.
  tag |= xclass;
  return true;
}

void AppendDer(TvqBytes& out, BYTE tag, const TvqBytes& content) {
  out.push_back(tag);
  size_t length = content.size();
  // Lengths below 128 take one byte. Longer ones take 0x80 plus the number of length bytes, then
  // those bytes from the highest: 300 is written as 82 01 2C. The digits are gathered lowest first
  // and so written in reverse.
  if (length < 0x80) {
    out.push_back(static_cast<BYTE>(length));
  } else {
    BYTE digits[sizeof(size_t)];
    size_t count = 0;
    for (size_t rest = length; rest > 0; rest >>= 8) {
      digits[count++] = static_cast<BYTE>(rest & 0xFF);
    }
    out.push_back(static_cast<BYTE>(0x80 | count));
    while (count > 0) {
      out.push_back(digits[--count]);
    }
  }
  out.insert(out.end(), content.begin(), content.end());
}

}  // namespace cryptoapi
