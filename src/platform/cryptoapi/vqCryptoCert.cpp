/*
 * Creates, shares and frees certificate contexts and stores properties on them, in the manner of
 * the Windows CryptoAPI but on top of OpenSSL. Creation parses the bytes, Decode fills a
 * TvqCertObject with the record and the memory it points into, and the object enters a
 * process-wide registry under the address of its own context. Later calls look the context up
 * there first, so a non-null pointer that is not registered fails with E_INVALIDARG. The
 * registry's lock covers lookups and reference counts, each object's own lock its properties, and
 * the two are not held together.
 */
#include "platform/cryptoapi/vqCryptoCert.h"

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/cryptoapi/vqCryptoAsn1.h"
#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoLayout.h"
#include "platform/cryptoapi/vqCryptoText.h"
#include "platform/vqSync.h"

namespace cryptoapi {

namespace {

struct TvqKeyProvParam {
  DWORD param;
  TvqBytes data;
  DWORD flags;
};

// An owned copy of a CRYPT_KEY_PROV_INFO and its parameters, so the caller may release its own
// record once the property is set.
struct TvqKeyProvInfo {
  std::u16string container;
  std::u16string provider;
  DWORD provType = 0;
  DWORD flags = 0;
  DWORD keySpec = 0;
  std::vector<TvqKeyProvParam> params;
};

// One certificate: its context and the decoded record the context points to, both built
// once and then only read; the properties change under lock_.
class TvqCertObject {
 public:
  // pCertInfo points at info in this same object, and the registry's key is the address of
  // context, so the object must stay where it was made and is passed around by shared_ptr.
  CERT_CONTEXT context{};
  CERT_INFO info{};
  // Kept after decoding because CertContextX509 hands out further references to it.
  TvqX509 x509;

  // Keeps bytes for the records to point at; their blocks do not move afterwards.
  BYTE* Keep(TvqBytes bytes) {
    if (bytes.empty()) {
      return nullptr;
    }
    // When storage_ grows, the inner vectors are moved and take their heap blocks along, so
    // pointers handed out earlier still hold.
    storage_.push_back(std::move(bytes));
    return storage_.back().data();
  }
  char* KeepText(const std::string& text) {
    TvqBytes bytes(text.begin(), text.end());
    // The terminator keeps the bytes from being empty, so empty text gets a pointer to "" and not
    // null.
    bytes.push_back(0);
    return reinterpret_cast<char*>(Keep(std::move(bytes)));
  }
  void KeepAlgorithm(const TvqAlgorithm& algorithm, CRYPT_ALGORITHM_IDENTIFIER& out) {
    out.pszObjId = KeepText(algorithm.oid);
    out.Parameters.cbData = static_cast<DWORD>(algorithm.parameters.size());
    out.Parameters.pbData = Keep(algorithm.parameters);
  }
  void KeepBits(const ASN1_BIT_STRING* bits, CRYPT_BIT_BLOB& out) {
    if (bits == nullptr) {
      return;
    }
    const BYTE* data = ASN1_STRING_get0_data(bits);
    out.cbData = static_cast<DWORD>(ASN1_STRING_length(bits));
    out.pbData = Keep(TvqBytes(data, data + out.cbData));
    // OpenSSL keeps the count of unused bits in the low three bits of flags, and it counts only
    // when the BITS_LEFT flag is set.
    out.cUnusedBits = (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 ? bits->flags & 0x07 : 0;
  }

  // info.rgExtension points into this array, so nothing may be added to it after Decode.
  std::vector<CERT_EXTENSION> extensions;

  TvqCriticalSection lock;
  // Null while the property is unset. It is kept apart from properties because its record holds
  // pointers and cannot be returned as plain bytes.
  std::unique_ptr<TvqKeyProvInfo> keyProvInfo VQ_GUARDED_BY(lock);
  std::map<DWORD, TvqBytes> properties VQ_GUARDED_BY(lock);

 private:
  std::vector<TvqBytes> storage_;
};

// The live contexts and their reference counts. A call finds its object here and holds it
// for its duration, so a context freed by another thread meanwhile stays valid for it.
struct TvqCertRegistry {
  TvqCriticalSection lock;
  struct Entry {
    std::shared_ptr<TvqCertObject> object;
    // Counts the references callers hold: one from creation and one for each duplicate. The
    // shared_ptr's own count also includes calls in progress.
    size_t references;
  };
  std::unordered_map<PCCERT_CONTEXT, Entry> live VQ_GUARDED_BY(lock);
};

TvqCertRegistry& Registry() {
  // Built on first use; the language guarantees that concurrent first calls construct it once.
  static TvqCertRegistry registry;
  return registry;
}

// The pointer serves only as a key and is not read through, so null or an unregistered address
// simply gives null. The shared_ptr is copied under the lock, before another thread can drop the
// entry.
std::shared_ptr<TvqCertObject> FindObject(PCCERT_CONTEXT context) {
  TvqCertRegistry& registry = Registry();
  TvqLock lock(registry.lock);
  auto found = registry.live.find(context);
  return found == registry.live.end() ? nullptr : found->second.object;
}

TvqBytes NameDer(const X509_NAME* name) {
  return DerOf(name, [](const X509_NAME* v, unsigned char** p) { return i2d_X509_NAME(v, p); });
}

// Decodes the certificate into the object's record; false when a part the record needs
// cannot be had.
bool Decode(TvqCertObject& object) {
  X509* x509 = object.x509.get();
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself. The context thus holds the encoding of
  // the certificate alone, even when the caller passed a PKCS #7 message.
  int length = i2d_X509(x509, &der);
  if (length <= 0) {
    return false;
  }
  object.context.cbCertEncoded = static_cast<DWORD>(length);
  object.context.pbCertEncoded = object.Keep(TvqBytes(der, der + length));
  OPENSSL_free(der);

  CERT_INFO& info = object.info;
  long version = X509_get_version(x509);
  // The version counts from zero, so a v3 certificate gives 2. A value that does not fit 0 to
  // 0xFFFF is stored as 0xFFFF.
  info.dwVersion = version >= 0 && version <= 0xFFFF ? static_cast<DWORD>(version) : 0xFFFF;
  TvqBytes serial = LittleEndianInteger(X509_get0_serialNumber(x509));
  // The size must be read before the vector is moved into Keep, which leaves it empty; the names
  // and the key below follow the same order.
  info.SerialNumber.cbData = static_cast<DWORD>(serial.size());
  info.SerialNumber.pbData = object.Keep(std::move(serial));

  TvqAlgorithm signature;
  // This is the algorithm named inside the signed part of the certificate, not the one beside the
  // signature.
  if (!AlgorithmOf(X509_get0_tbs_sigalg(x509), signature)) {
    return false;
  }
  object.KeepAlgorithm(signature, info.SignatureAlgorithm);

  TvqBytes issuer = NameDer(X509_get_issuer_name(x509));
  TvqBytes subject = NameDer(X509_get_subject_name(x509));
  info.Issuer.cbData = static_cast<DWORD>(issuer.size());
  info.Issuer.pbData = object.Keep(std::move(issuer));
  info.Subject.cbData = static_cast<DWORD>(subject.size());
  info.Subject.pbData = object.Keep(std::move(subject));
  // A time the record cannot hold stays zero, which readers show as no date.
  FileTimeOf(X509_get0_notBefore(x509), info.NotBefore);
  FileTimeOf(X509_get0_notAfter(x509), info.NotAfter);

  TvqPublicKey key;
  if (!PublicKeyOf(X509_get_X509_PUBKEY(x509), key)) {
    return false;
  }
  object.KeepAlgorithm(key.algorithm, info.SubjectPublicKeyInfo.Algorithm);
  info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(key.key.size());
  info.SubjectPublicKeyInfo.PublicKey.pbData = object.Keep(std::move(key.key));

  const ASN1_BIT_STRING* issuerId = nullptr;
  const ASN1_BIT_STRING* subjectId = nullptr;
  // Both identifiers are optional; for a missing one the pointer is null and KeepBits leaves the
  // zeroed field as it is.
  X509_get0_uids(x509, &issuerId, &subjectId);
  object.KeepBits(issuerId, info.IssuerUniqueId);
  object.KeepBits(subjectId, info.SubjectUniqueId);

  int count = X509_get_ext_count(x509);
  object.extensions.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(x509, i);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    CERT_EXTENSION entry{};
    entry.pszObjId = object.KeepText(OidText(X509_EXTENSION_get_object(extension)));
    entry.fCritical = X509_EXTENSION_get_critical(extension) > 0 ? 1 : 0;
    const BYTE* data = ASN1_STRING_get0_data(value);
    entry.Value.cbData = static_cast<DWORD>(ASN1_STRING_length(value));
    entry.Value.pbData = object.Keep(TvqBytes(data, data + entry.Value.cbData));
    object.extensions.push_back(entry);
  }
  info.cExtension = static_cast<DWORD>(object.extensions.size());
  // The address is taken after the last push_back, since growth could move the array.
  info.rgExtension = object.extensions.empty() ? nullptr : object.extensions.data();

  object.context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  object.context.pCertInfo = &object.info;
  object.context.hCertStore = 0;
  return true;
}

// The certificate of the bytes: a whole DER certificate, or the first certificate of a
// PKCS #7 signed-data message.
TvqX509 ParseCertificate(const BYTE* data, DWORD size) {
  const unsigned char* p = data;
  TvqX509 x509(d2i_X509(nullptr, &p, static_cast<long>(size)));
  // Bytes left over after a complete certificate refuse the input outright. The PKCS #7 reading is
  // tried only when no certificate could be decoded from the start.
  if (x509 != nullptr) {
    return p == data + size ? std::move(x509) : nullptr;
  }
  p = data;
  PKCS7* message = d2i_PKCS7(nullptr, &p, static_cast<long>(size));
  if (message == nullptr) {
    return nullptr;
  }
  TvqX509 first;
  // Signed data may carry no certificates: sk_X509_num gives -1 for a missing stack and 0 for an
  // empty one, and both end in null.
  if (p == data + size && PKCS7_type_is_signed(message) && message->d.sign != nullptr &&
      sk_X509_num(message->d.sign->cert) > 0) {
    X509* certificate = sk_X509_value(message->d.sign->cert, 0);
    // The message owns its certificates and PKCS7_free drops its references, so the returned
    // certificate needs one of its own.
    if (X509_up_ref(certificate) == 1) {
      first.reset(certificate);
    }
  }
  PKCS7_free(message);
  return first;
}

}  // namespace

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 ||
      (pbCertEncoded == nullptr && cbCertEncoded > 0)) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  if (cbCertEncoded == 0 || cbCertEncoded > static_cast<DWORD>(std::numeric_limits<int>::max())) {
    Fail(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  try {
    auto object = std::make_shared<TvqCertObject>();
    object->x509 = ParseCertificate(pbCertEncoded, cbCertEncoded);
    // A PKCS #7 input leaves the errors of the failed X.509 attempt in OpenSSL's per-thread queue
    // even when it succeeds; clearing them keeps them out of later error checks.
    ERR_clear_error();
    if (object->x509 == nullptr || !Decode(*object)) {
      ERR_clear_error();
      Fail(CRYPT_E_ASN1_BADTAG);
      return nullptr;
    }
    // Taken before object is moved into the entry. The address remains right, because moving a
    // shared_ptr does not move what it points to.
    PCCERT_CONTEXT context = &object->context;
    TvqCertRegistry& registry = Registry();
    TvqLock lock(registry.lock);
    registry.live.emplace(context, TvqCertRegistry::Entry{std::move(object), 1});
    return context;
  } catch (const std::bad_alloc&) {
    Fail(NTE_NO_MEMORY);
    return nullptr;
  }
}

// Returns the same pointer with one more reference, so each successful call needs its own
// CertFreeCertificateContext. Null is not registered and fails, whereas freeing null succeeds.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  TvqCertRegistry& registry = Registry();
  TvqLock lock(registry.lock);
  auto found = registry.live.find(pCertContext);
  if (found == registry.live.end()) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  ++found->second.references;
  return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext == nullptr) {
    return 1;
  }
  std::shared_ptr<TvqCertObject> last;  // destroyed after the lock is left
  TvqCertRegistry& registry = Registry();
  TvqLock lock(registry.lock);
  auto found = registry.live.find(pCertContext);
  if (found == registry.live.end()) {
    return Fail(E_INVALIDARG);
  }
  // The last reference removes the entry at once, so later calls no longer find the context.
  // Locals are destroyed in reverse order, which is why last must be declared before lock. If
  // another call still holds the object, it is destroyed when that call lets go.
  if (--found->second.references == 0) {
    last = std::move(found->second.object);
    registry.live.erase(found);
  }
  return 1;
}

// Sets or replaces a property, or removes it when pvData is null; the flags are ignored. New
// values are copied in full before the object's lock is taken, so a refused parameter leaves the
// old value in place.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD,
                                       const void* pvData) {
  std::shared_ptr<TvqCertObject> object = FindObject(pCertContext);
  if (object == nullptr) {
    return Fail(E_INVALIDARG);
  }
  // The SHA-1 hash is computed from the encoded certificate on each request, so it cannot be set.
  if (dwPropId == 0 || dwPropId == CERT_SHA1_HASH_PROP_ID) {
    return Fail(E_INVALIDARG);
  }
  try {
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
      std::unique_ptr<TvqKeyProvInfo> value;
      if (pvData != nullptr) {
        const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(pvData);
        if (info->cProvParam > 0 && info->rgProvParam == nullptr) {
          return Fail(E_INVALIDARG);
        }
        value = std::make_unique<TvqKeyProvInfo>();
        value->container = WideText(info->pwszContainerName);
        value->provider = WideText(info->pwszProvName);
        value->provType = info->dwProvType;
        value->flags = info->dwFlags;
        value->keySpec = info->dwKeySpec;
        for (DWORD i = 0; i < info->cProvParam; ++i) {
          const CRYPT_KEY_PROV_PARAM& param = info->rgProvParam[i];
          if (param.cbData > 0 && param.pbData == nullptr) {
            return Fail(E_INVALIDARG);
          }
          value->params.push_back(
              {param.dwParam, TvqBytes(param.pbData, param.pbData + param.cbData), param.dwFlags});
        }
      }
      TvqLock lock(object->lock);
      // value is still null when pvData was null, and the assignment then removes the property.
      object->keyProvInfo = std::move(value);
      return 1;
    }
    if (pvData == nullptr) {
      TvqLock lock(object->lock);
      object->properties.erase(dwPropId);
      return 1;
    }
    const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
    if (blob->cbData > 0 && blob->pbData == nullptr) {
      return Fail(E_INVALIDARG);
    }
    TvqBytes bytes(blob->pbData, blob->pbData + blob->cbData);
    TvqLock lock(object->lock);
    object->properties[dwPropId] = std::move(bytes);
    return 1;
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData) {
  std::shared_ptr<TvqCertObject> object = FindObject(pCertContext);
  if (object == nullptr || pcbData == nullptr) {
    return Fail(E_INVALIDARG);
  }
  try {
    if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
      BYTE digest[SHA_DIGEST_LENGTH];
      // Needs no lock: the encoded bytes do not change after creation, and object keeps them
      // alive.
      SHA1(object->context.pbCertEncoded, object->context.cbCertEncoded, digest);
      return ReturnLayout(pvData, pcbData,
                          [&](TvqLayout& layout) { layout.CopyBytes(digest, sizeof digest); });
    }
    // Held until ReturnLayout is done, because the callbacks read the stored value in place and
    // another thread could otherwise replace or erase it meanwhile.
    TvqLock lock(object->lock);
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
      if (object->keyProvInfo == nullptr) {
        return Fail(CRYPT_E_NOT_FOUND);
      }
      const TvqKeyProvInfo& value = *object->keyProvInfo;
      return ReturnLayout(pvData, pcbData, [&](TvqLayout& layout) {
        // The record, its texts and its parameter array are all taken from the one layout, so the
        // caller gets no pointer into the stored property.
        auto* info = layout.Make<CRYPT_KEY_PROV_INFO>();
        info->pwszContainerName = layout.CopyWide(value.container);
        info->pwszProvName = layout.CopyWide(value.provider);
        info->dwProvType = value.provType;
        info->dwFlags = value.flags;
        info->dwKeySpec = value.keySpec;
        info->cProvParam = static_cast<DWORD>(value.params.size());
        if (!value.params.empty()) {
          info->rgProvParam = layout.Make<CRYPT_KEY_PROV_PARAM>(value.params.size());
          for (size_t i = 0; i < value.params.size(); ++i) {
            CRYPT_KEY_PROV_PARAM& param = info->rgProvParam[i];
            param.dwParam = value.params[i].param;
            param.cbData = static_cast<DWORD>(value.params[i].data.size());
            param.pbData = layout.CopyBytes(value.params[i].data.data(), param.cbData);
            param.dwFlags = value.params[i].flags;
          }
        }
      });
    }
    // find leaves the map alone, where operator[] would create an empty property for an identifier
    // that was never set.
    auto found = object->properties.find(dwPropId);
    if (found == object->properties.end()) {
      return Fail(CRYPT_E_NOT_FOUND);
    }
    const TvqBytes& bytes = found->second;
    return ReturnLayout(pvData, pcbData,
                        [&](TvqLayout& layout) { layout.CopyBytes(bytes.data(), bytes.size()); });
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
}

// The returned X509 carries its own reference, which the caller releases with X509_free, so it
// remains usable after the context is freed.
X509* CertContextX509(PCCERT_CONTEXT pCertContext) {
  std::shared_ptr<TvqCertObject> object = FindObject(pCertContext);
  if (object == nullptr || X509_up_ref(object->x509.get()) != 1) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  return object->x509.get();
}

}  // namespace cryptoapi
