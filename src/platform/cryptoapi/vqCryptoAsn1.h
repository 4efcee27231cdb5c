#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/cryptoapi/vqCryptoLayout.h"
#include "platform/cryptoapi/vqCryptoTypes.h"

// Conversions between the interface's records and the library's ASN.1 objects, shared by
// the certificate, key and encoding functions.
namespace cryptoapi {

template <typename T, void (*Free)(T*)>
struct TvqFreeWith {
  void operator()(T* object) const { Free(object); }
};
using TvqX509 = std::unique_ptr<X509, TvqFreeWith<X509, X509_free>>;
using TvqPkey = std::unique_ptr<EVP_PKEY, TvqFreeWith<EVP_PKEY, EVP_PKEY_free>>;
using TvqX509Name = std::unique_ptr<X509_NAME, TvqFreeWith<X509_NAME, X509_NAME_free>>;
using TvqAsn1Object = std::unique_ptr<ASN1_OBJECT, TvqFreeWith<ASN1_OBJECT, ASN1_OBJECT_free>>;
using TvqAsn1Integer = std::unique_ptr<ASN1_INTEGER, TvqFreeWith<ASN1_INTEGER, ASN1_INTEGER_free>>;
using TvqAsn1Time = std::unique_ptr<ASN1_TIME, TvqFreeWith<ASN1_TIME, ASN1_TIME_free>>;

using TvqBytes = std::vector<BYTE>;

// The DER an i2d function of the library writes for value; empty when it writes none.
template <typename T, typename Encode>
TvqBytes DerOf(const T* value, Encode encode) {
  int length = encode(value, nullptr);
  if (length <= 0) {
    return {};
  }
  TvqBytes out(static_cast<size_t>(length));
  unsigned char* p = out.data();
  encode(value, &p);
  return out;
}

// An object identifier in dotted text.
std::string OidText(const ASN1_OBJECT* object);
// The object of a dotted identifier; null for text that is not one (names are not taken).
TvqAsn1Object ParseOid(const char* text);

// An algorithm identifier and the DER of its parameters (empty when absent).
struct TvqAlgorithm {
  std::string oid;
  TvqBytes parameters;
};
bool AlgorithmOf(const X509_ALGOR* algorithm, TvqAlgorithm& out);

// A subject public key info: its algorithm and the key's bit string (no unused bits).
struct TvqPublicKey {
  TvqAlgorithm algorithm;
  TvqBytes key;
};
bool PublicKeyOf(const X509_PUBKEY* key, TvqPublicKey& out);
bool PublicKeyOf(const EVP_PKEY* key, TvqPublicKey& out);
// The DER of a subject public key info record, and the key it holds (null when it is none
// the library can use).
TvqBytes PublicKeyInfoDer(const CERT_PUBLIC_KEY_INFO& info);
TvqPkey PublicKeyFromInfo(const CERT_PUBLIC_KEY_INFO& info);

// Fills records in a layout, pointing into it.
void LayOutAlgorithm(TvqLayout& layout, const TvqAlgorithm& algorithm,
                     CRYPT_ALGORITHM_IDENTIFIER& out);
void LayOutPublicKey(TvqLayout& layout, const TvqPublicKey& key, CERT_PUBLIC_KEY_INFO& out);

// Times: the file time of a certificate time; false when it is not a valid time.
bool FileTimeOf(const ASN1_TIME* time, FILETIME& out);
// The certificate time of a file time (UTCTime from 1950 to 2049, else GeneralizedTime,
// whole seconds); null when it lies outside years 1 to 9999.
TvqAsn1Time Asn1TimeOf(const FILETIME& time);

// Integers: the content bytes of an INTEGER in little-endian order, as the interface's
// blobs hold it, and back (two's complement, encoded in its shortest form).
TvqBytes LittleEndianInteger(const ASN1_INTEGER* value);
TvqAsn1Integer IntegerOfLittleEndian(const BYTE* data, DWORD size);

// The header of a DER element and its content's extent; false when malformed or longer
// than the bytes.
bool DerContent(const BYTE* data, size_t size, int& tag, const BYTE*& content, size_t& contentSize);
void AppendDer(TvqBytes& out, BYTE tag, const TvqBytes& content);

}  // namespace cryptoapi
