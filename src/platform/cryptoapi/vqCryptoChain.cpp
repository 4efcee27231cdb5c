/*
 * Builds certificate chains with OpenSSL's verifier and judges them by policy, presenting both
 * through CryptoAPI calls. A caller may gather intermediates in a memory store, passes it with a
 * certificate to CertGetCertificateChain, gives the resulting chain to
 * CertVerifyCertificateChainPolicy and finally releases it with CertFreeCertificateChain. Building
 * records each problem as status bits on the chain's elements; the policy call later turns those
 * bits into one error. Open stores, trusted roots and live chains are process-wide. Calls take
 * shared references to them, so closing or replacing one does not disturb a call already using it.
 */
#include "platform/cryptoapi/vqCryptoChain.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/cryptoapi/vqCryptoAsn1.h"
#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoText.h"
#include "platform/cryptoapi/vqHandleTable.h"
#include "platform/vqSync.h"

namespace cryptoapi {

namespace {

// The usages that select an OpenSSL purpose for the whole chain in CertGetCertificateChain. Other
// requested usages are checked on the end certificate alone, by AllowsUsage.
constexpr char kServerAuth[] = "1.3.6.1.5.5.7.3.1";
constexpr char kClientAuth[] = "1.3.6.1.5.5.7.3.2";

// The contexts a memory store holds, one reference each.
class TvqMemoryStore {
 public:
  TvqMemoryStore() = default;
  // A copy would hold the same pointers without references of its own, and the two destructors
  // would release each of them twice.
  TvqMemoryStore(const TvqMemoryStore&) = delete;
  TvqMemoryStore& operator=(const TvqMemoryStore&) = delete;
  // Needs no lock: it runs when the last shared pointer goes, so no other call can still be using
  // the store.
  ~TvqMemoryStore() {
    for (PCCERT_CONTEXT context : contexts_) {
      CertFreeCertificateContext(context);
    }
  }

  // Certificates are the same when their encoded bytes are, even in separate contexts. With one
  // already present, CERT_STORE_ADD_NEW fails, CERT_STORE_ADD_USE_EXISTING keeps it, and
  // CERT_STORE_ADD_ALWAYS adds a second entry. With none present, all three add. The lock spans
  // search and insertion, so two threads cannot both find the certificate missing and add it
  // twice.
  BOOL Add(PCCERT_CONTEXT context, DWORD disposition, PCCERT_CONTEXT* stored) {
    TvqLock lock(lock_);
    PCCERT_CONTEXT existing = nullptr;
    for (PCCERT_CONTEXT present : contexts_) {
      if (present->cbCertEncoded == context->cbCertEncoded &&
          std::memcmp(present->pbCertEncoded, context->pbCertEncoded, context->cbCertEncoded) ==
              0) {
        existing = present;
        break;
      }
    }
    PCCERT_CONTEXT result = existing;
    if (existing == nullptr || disposition == CERT_STORE_ADD_ALWAYS) {
      // An unknown disposition is refused on this path too, before a reference is taken.
      if (disposition != CERT_STORE_ADD_NEW && disposition != CERT_STORE_ADD_USE_EXISTING &&
          disposition != CERT_STORE_ADD_ALWAYS) {
        return Fail(E_INVALIDARG);
      }
      // Stores a further reference to the caller's context, not a copy, so properties set on that
      // context later also show through the store.
      result = CertDuplicateCertificateContext(context);
      if (result == nullptr) {
        return 0;
      }
      contexts_.push_back(result);
    } else if (disposition == CERT_STORE_ADD_NEW) {
      return Fail(CRYPT_E_EXISTS);
    } else if (disposition != CERT_STORE_ADD_USE_EXISTING) {
      return Fail(E_INVALIDARG);
    }
    // The caller gets a reference of its own, to be freed separately. Under
    // CERT_STORE_ADD_USE_EXISTING it may be a different context from the one passed in.
    if (stored != nullptr) {
      *stored = CertDuplicateCertificateContext(result);
    }
    return 1;
  }

  // The library's certificates of the store, new references.
  std::vector<TvqX509> Certificates() {
    // Held only while the list is taken. The references in it stay valid after the store changes
    // or closes.
    TvqLock lock(lock_);
    std::vector<TvqX509> out;
    for (PCCERT_CONTEXT context : contexts_) {
      out.emplace_back(CertContextX509(context));
    }
    return out;
  }

 private:
  TvqCriticalSection lock_;
  std::vector<PCCERT_CONTEXT> contexts_ VQ_GUARDED_BY(lock_);
};

TvqHandleTable<TvqMemoryStore>& Stores() {
  // Created at first use, which C++ makes safe between threads and independent of the order in
  // which globals are initialised.
  static TvqHandleTable<TvqMemoryStore> stores;
  return stores;
}

// The trusted roots, loaded at the first chain and then shared, as verifications only read
// them; replaced whole when the setting changes.
struct TvqTrustState {
  // Guards file and store together, so a store is never loaded from one setting and kept under
  // another.
  TvqCriticalSection lock;
  std::string file VQ_GUARDED_BY(lock);  // empty: the system's trust store
  // Owns one reference. Null means not loaded yet, and the next TrustStore call loads it.
  X509_STORE* store VQ_GUARDED_BY(lock) = nullptr;
};

TvqTrustState& Trust() {
  static TvqTrustState state;
  return state;
}

// A reference of the caller's to the trusted roots; null when they cannot be had.
X509_STORE* TrustStore() {
  TvqTrustState& trust = Trust();
  TvqLock lock(trust.lock);
  if (trust.store == nullptr) {
    trust.store = X509_STORE_new();
    if (trust.store != nullptr) {
      // A failed load does not fail the call: the store is kept with whatever it holds, and a
      // chain whose root it lacks is reported as untrusted or partial.
      int loaded = trust.file.empty() ? X509_STORE_set_default_paths(trust.store)
                                      : X509_STORE_load_file(trust.store, trust.file.c_str());
      if (loaded != 1) {
        ERR_clear_error();
      }
    }
  }
  // The extra reference is taken under the lock, so SetTrustedRootsFile can drop the shared one
  // while a verification still reads these roots.
  if (trust.store == nullptr || X509_STORE_up_ref(trust.store) != 1) {
    return nullptr;
  }
  return trust.store;
}

// One chain: the records the caller reads and the references they hold.
struct TvqChainObject {
  // The records point at each other: chain to simpleList, simple to the data of elementList, that
  // to elements, and each element's error text to reasons. None of these vectors may grow or be
  // reassigned once the pointers are set.
  CERT_CHAIN_CONTEXT chain{};
  CERT_SIMPLE_CHAIN simple{};
  CERT_SIMPLE_CHAIN* simpleList[1] = {&simple};
  // Each element owns one reference to its pCertContext; a null one is harmless to release, so a
  // partly built object can be destroyed.
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<CERT_CHAIN_ELEMENT*> elementList;
  // Runs parallel to elements: entry i is the text of the first verifier error at element i, or
  // empty.
  std::vector<std::u16string> reasons;

  TvqChainObject() = default;
  // A copy's pointers would still lead into the original, and the context references would be
  // released twice.
  TvqChainObject(const TvqChainObject&) = delete;
  TvqChainObject& operator=(const TvqChainObject&) = delete;
  ~TvqChainObject() {
    for (CERT_CHAIN_ELEMENT& element : elements) {
      CertFreeCertificateContext(element.pCertContext);
    }
  }
};

// Keyed by the address handed to the caller, which is that of the object's chain member. A pointer
// can thus be checked by lookup alone, without reading what it points to.
struct TvqChainRegistry {
  TvqCriticalSection lock;
  std::unordered_map<PCCERT_CHAIN_CONTEXT, std::shared_ptr<TvqChainObject>> live
      VQ_GUARDED_BY(lock);
};

TvqChainRegistry& Chains() {
  static TvqChainRegistry registry;
  return registry;
}

// The shared pointer returned keeps the chain alive after the lock is left, even if another thread
// frees it meanwhile. An unregistered pointer, null included, gives null.
std::shared_ptr<TvqChainObject> FindChain(PCCERT_CHAIN_CONTEXT chain) {
  TvqChainRegistry& registry = Chains();
  TvqLock lock(registry.lock);
  auto found = registry.live.find(chain);
  return found == registry.live.end() ? nullptr : found->second;
}

// Several verifier codes fold into one status bit, as the policy step distinguishes no further.
// For instance, an expired certificate and an unreadable notAfter field both become
// CERT_TRUST_IS_NOT_TIME_VALID.
DWORD TrustErrorOf(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    // Keys that are too small and digests that are too weak count as signature failures, which no
    // policy flag lets a caller ignore.
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    // No code maps to 0, so an error not listed above still marks its element and reaches the
    // policy check.
    default:
      return CERT_TRUST_INVALID_EXTENSION;
  }
}

// The verifier's errors of the current verification on this thread, with their depths.
thread_local std::vector<std::pair<int, int>>* verifyErrors = nullptr;

// OpenSSL also calls this for certificates that pass, with ok set to 1; those are not recorded.
// The list is reached through the thread-local pointer, so verifications on different threads do
// not mix their errors.
int RecordError(int ok, X509_STORE_CTX* context) {
  if (ok == 0 && verifyErrors != nullptr) {
    verifyErrors->emplace_back(X509_STORE_CTX_get_error_depth(context),
                               X509_STORE_CTX_get_error(context));
  }
  return 1;  // go on, so that the whole chain and all its errors are found
}

// A missing parameter block or an empty usage list requests nothing, so no purpose is set from it.
bool Requests(const CERT_CHAIN_PARA* para, const char* oid) {
  if (para == nullptr || para->RequestedUsage.Usage.rgpszUsageIdentifier == nullptr) {
    return false;
  }
  for (DWORD i = 0; i < para->RequestedUsage.Usage.cUsageIdentifier; ++i) {
    const char* requested = para->RequestedUsage.Usage.rgpszUsageIdentifier[i];
    if (requested != nullptr && std::strcmp(requested, oid) == 0) {
      return true;
    }
  }
  return false;
}

// Whether the certificate's enhanced key usage allows oid (no extension allows all).
bool AllowsUsage(X509* certificate, const char* oid) {
  auto* usage = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr));
  ERR_clear_error();
  if (usage == nullptr) {
    return true;
  }
  bool allowed = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usage) && !allowed; ++i) {
    std::string present = OidText(sk_ASN1_OBJECT_value(usage, i));
    // The second identifier is the one kOidInfo names "Any Purpose"; a certificate that lists it
    // is accepted for whatever usage is asked.
    allowed = present == oid || present == "2.5.29.37.0";
  }
  EXTENDED_KEY_USAGE_free(usage);
  return allowed;
}

}  // namespace

// Only forgets the old roots; the new file is read at the next chain, so a bad path is not noticed
// here. Running verifications hold their own reference, and chains already built keep their
// status.
void SetTrustedRootsFile(std::string file) {
  TvqTrustState& trust = Trust();
  TvqLock lock(trust.lock);
  trust.file = std::move(file);
  X509_STORE_free(trust.store);
  trust.store = nullptr;
}

// Opens only the in-memory kind, recognised by the constant's pointer value. The table owns the
// store until CertCloseStore; 0 is the failure value, as no open store has that handle.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD, uintptr_t, DWORD, const void*) {
  if (lpszStoreProvider != CERT_STORE_PROV_MEMORY) {
    Fail(E_INVALIDARG);
    return 0;
  }
  try {
    return Stores().Add(std::make_shared<TvqMemoryStore>());
  } catch (const std::bad_alloc&) {
    Fail(NTE_NO_MEMORY);
    return 0;
  }
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD) {
  if (hCertStore == 0) {
    return 1;
  }
  // Remove hands over the table's pointer, which goes at the end of the statement. The store is
  // destroyed then, or later if another thread is still adding to it or reading it.
  return Stores().Remove(hCertStore) != nullptr ? 1 : Fail(E_INVALIDARG);
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
  std::shared_ptr<TvqMemoryStore> store = Stores().Find(hCertStore);
  // Not used for its contents: obtaining it proves that the context is alive before Add reads its
  // bytes. A null context fails the same way.
  TvqX509 alive(CertContextX509(pCertContext));
  if (store == nullptr || alive == nullptr) {
    return Fail(E_INVALIDARG);
  }
  try {
    return store->Add(pCertContext, dwAddDisposition, ppStoreContext);
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
}

// Success means that a chain was built, not that it is trusted: the problems found are in the
// TrustStatus fields. The caller releases the result with CertFreeCertificateChain.
BOOL CertGetCertificateChain(uintptr_t hChainEngine, PCCERT_CONTEXT pCertContext,
                             const FILETIME* pTime, HCERTSTORE hAdditionalStore,
                             const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags, void*,
                             PCCERT_CHAIN_CONTEXT* ppChainContext) {
  if (ppChainContext == nullptr || hChainEngine != 0) {
    return Fail(E_INVALIDARG);
  }
  *ppChainContext = nullptr;
  TvqX509 leaf(CertContextX509(pCertContext));
  std::shared_ptr<TvqMemoryStore> extra;
  if (hAdditionalStore != 0) {
    extra = Stores().Find(hAdditionalStore);
  }
  if (leaf == nullptr || (hAdditionalStore != 0 && extra == nullptr)) {
    return Fail(E_INVALIDARG);
  }
  try {
    // Owns the references while the OpenSSL stack below merely borrows the pointers. It therefore
    // has to outlive the verification, and the stack is released with sk_X509_free, which leaves
    // the certificates alone.
    std::vector<TvqX509> untrustedCertificates;
    if (extra != nullptr) {
      untrustedCertificates = extra->Certificates();
    }
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (TvqX509& certificate : untrustedCertificates) {
      if (certificate != nullptr) {
        sk_X509_push(untrusted, certificate.get());
      }
    }
    X509_STORE* roots = TrustStore();
    X509_STORE_CTX* verify = X509_STORE_CTX_new();
    // One branch handles any of the four failures; the free functions accept null, so it does not
    // matter which of the objects exist.
    if (untrusted == nullptr || verify == nullptr || roots == nullptr ||
        X509_STORE_CTX_init(verify, roots, leaf.get(), untrusted) != 1) {
      X509_STORE_CTX_free(verify);
      X509_STORE_free(roots);
      sk_X509_free(untrusted);
      ERR_clear_error();
      return Fail(NTE_NO_MEMORY);
    }
    if (pTime != nullptr) {
      // A FILETIME counts 100-nanosecond steps from 1601, and time_t counts seconds from 1970.
      // Dividing by 10000000 gives seconds, and 11644473600 is the distance between the epochs:
      // 116444736000000000 ticks become 0. Without pTime the verifier uses the current time.
      uint64_t ticks = (uint64_t{pTime->dwHighDateTime} << 32) | pTime->dwLowDateTime;
      X509_STORE_CTX_set_time(verify, 0, static_cast<time_t>(ticks / 10000000) - 11644473600);
    }
    bool serverUsage = Requests(pChainPara, kServerAuth);
    bool clientUsage = Requests(pChainPara, kClientAuth);
    // The verifier takes one purpose, so server use wins when both are requested; client use is
    // then still checked on the end certificate below.
    if (serverUsage) {
      X509_STORE_CTX_set_purpose(verify, X509_PURPOSE_SSL_SERVER);
    } else if (clientUsage) {
      X509_STORE_CTX_set_purpose(verify, X509_PURPOSE_SSL_CLIENT);
    }
    X509_STORE_CTX_set_verify_cb(verify, &RecordError);
    std::vector<std::pair<int, int>> errors;
    // Set just for the duration of X509_verify_cert, as it points to a local vector.
    verifyErrors = &errors;
    // The return value says little, because RecordError overrides each failure; the result is what
    // has gathered in errors.
    X509_verify_cert(verify);
    verifyErrors = nullptr;
    ERR_clear_error();

    auto object = std::make_shared<TvqChainObject>();
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(verify);
    int count = built != nullptr ? sk_X509_num(built) : 0;
    // Has at least one element, so the end certificate always has a place for its status even when
    // the verifier built no chain (count 0). The size is final here, as pointers to the elements
    // are taken later.
    object->elements.resize(static_cast<size_t>(std::max(count, 1)), CERT_CHAIN_ELEMENT{});
    object->reasons.resize(object->elements.size());
    for (size_t i = 0; i < object->elements.size(); ++i) {
      CERT_CHAIN_ELEMENT& element = object->elements[i];
      element.cbSize = sizeof(CERT_CHAIN_ELEMENT);
      // The first element refers to the caller's own context, so its properties stay reachable
      // through the chain. The others are new contexts made from the DER, since the verifier's
      // certificates go away with verify.
      if (i == 0) {
        element.pCertContext = CertDuplicateCertificateContext(pCertContext);
      } else {
        TvqBytes der;
        X509* certificate = sk_X509_value(built, static_cast<int>(i));
        unsigned char* encoded = nullptr;
        int length = i2d_X509(certificate, &encoded);
        element.pCertContext = length > 0 ? CertCreateCertificateContext(X509_ASN_ENCODING, encoded,
                                                                         static_cast<DWORD>(length))
                                          : nullptr;
        OPENSSL_free(encoded);
      }
    }
    size_t last = object->elements.size() - 1;
    for (const auto& [depth, error] : errors) {
      // Keeps the index in range: with two elements, depth -1 goes to element 0 and depth 5 to
      // element 1.
      size_t at = depth < 0 ? 0 : std::min(static_cast<size_t>(depth), last);
      CERT_CHAIN_ELEMENT& element = object->elements[at];
      // The status is still 0 only at the element's first error, so the text has to be chosen
      // before the bit is added below.
      if (element.TrustStatus.dwErrorStatus == 0) {
        object->reasons[at] = Utf8ToWide(X509_verify_cert_error_string(error));
      }
      element.TrustStatus.dwErrorStatus |= TrustErrorOf(error);
    }
    // Usages the verifier's purposes do not cover: the end certificate's own extension.
    if (pChainPara != nullptr) {
      const CERT_ENHKEY_USAGE& usage = pChainPara->RequestedUsage.Usage;
      for (DWORD i = 0; usage.rgpszUsageIdentifier != nullptr && i < usage.cUsageIdentifier; ++i) {
        if (!AllowsUsage(leaf.get(), usage.rgpszUsageIdentifier[i])) {
          object->elements[0].TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        }
      }
    }
    X509* top = count > 0 ? sk_X509_value(built, count - 1) : leaf.get();
    // Compares the certificate with itself as issuer, by names and key identifiers and not by
    // checking the signature. The result is informational and adds no error.
    if (X509_check_issued(top, top) == X509_V_OK) {
      object->elements[last].TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
    }
    ERR_clear_error();
    for (size_t i = 0; i <= last; ++i) {
      // No revocation lookup is made, so each certificate the flags cover is marked as unknown. Of
      // three elements, CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT marks 0 and 1; a lone
      // certificate is marked although it is also the last.
      bool covered = (dwFlags & CERT_CHAIN_REVOCATION_CHECK_CHAIN) != 0 ||
                     ((dwFlags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) != 0 && i == 0) ||
                     ((dwFlags & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) != 0 &&
                      (i < last || last == 0));
      if (covered) {
        object->elements[i].TrustStatus.dwErrorStatus |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
      }
    }
    // Frees the built chain as well, so built, and top when it came from there, must not be used
    // after this.
    X509_STORE_CTX_free(verify);
    X509_STORE_free(roots);
    sk_X509_free(untrusted);

    CERT_TRUST_STATUS all{};
    for (size_t i = 0; i <= last; ++i) {
      CERT_CHAIN_ELEMENT& element = object->elements[i];
      // Taken only now that the reasons are final, as assigning to a string later could move its
      // text.
      element.pwszExtendedErrorInfo =
          object->reasons[i].empty() ? nullptr : object->reasons[i].c_str();
      // The chain's errors are the union of its elements' errors, while its info bits below come
      // from the last element alone.
      all.dwErrorStatus |= element.TrustStatus.dwErrorStatus;
      object->elementList.push_back(&element);
    }
    all.dwInfoStatus = object->elements[last].TrustStatus.dwInfoStatus;
    object->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    object->simple.TrustStatus = all;
    object->simple.cElement = static_cast<DWORD>(object->elementList.size());
    object->simple.rgpElement = object->elementList.data();
    object->chain.cbSize = sizeof(CERT_CHAIN_CONTEXT);
    object->chain.TrustStatus = all;
    object->chain.cChain = 1;
    object->chain.rgpChain = object->simpleList;
    // The address stays valid when object is moved into the registry: that moves the shared
    // pointer, not the chain it owns.
    PCCERT_CHAIN_CONTEXT chain = &object->chain;
    TvqChainRegistry& registry = Chains();
    TvqLock lock(registry.lock);
    registry.live.emplace(chain, std::move(object));
    *ppChainContext = chain;
    return 1;
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
}

// Ignores null and chains it does not know. Destroying the object outside the lock keeps the
// release of its certificates from holding up other chain calls. A policy check in progress keeps
// the chain until it ends.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  std::shared_ptr<TvqChainObject> last;  // destroyed after the lock is left
  TvqChainRegistry& registry = Chains();
  TvqLock lock(registry.lock);
  auto found = registry.live.find(pChainContext);
  if (found != registry.live.end()) {
    last = std::move(found->second);
    registry.live.erase(found);
  }
}

// Returning 1 means that the policy was evaluated; the verdict is dwError, where 0 is acceptance.
// A caller has to look at both.
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
  std::shared_ptr<TvqChainObject> chain = FindChain(pChainContext);
  bool ssl = pszPolicyOID == CERT_CHAIN_POLICY_SSL;
  if (chain == nullptr || pPolicyStatus == nullptr ||
      (!ssl && pszPolicyOID != CERT_CHAIN_POLICY_BASE)) {
    return Fail(E_INVALIDARG);
  }
  DWORD flags = pPolicyPara != nullptr ? pPolicyPara->dwFlags : 0;
  // What pvExtraPolicyPara points to depends on the policy, so it is read as the SSL structure
  // only under the SSL policy.
  const auto* extra =
      ssl && pPolicyPara != nullptr
          ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(pPolicyPara->pvExtraPolicyPara)
          : nullptr;
  DWORD checks = extra != nullptr ? extra->fdwChecks : 0;
  pPolicyStatus->dwError = 0;
  // The value -1 stands for no particular chain or element and remains when nothing is wrong.
  pPolicyStatus->lChainIndex = -1;
  pPolicyStatus->lElementIndex = -1;

  struct Check {
    DWORD bits;
    DWORD error;
    bool ignored;
  };
  // The order is the priority, as only one error can be reported. An expired certificate under an
  // untrusted root gives CERT_E_UNTRUSTEDROOT; with unknown authorities ignored, it gives
  // CERT_E_EXPIRED. Bad signatures and revocation cannot be ignored. For an unknown revocation
  // status, dwFlags must contain the whole combined mask, not just some of its bits.
  const Check order[] = {
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE, false},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT,
       (flags & CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG) != 0 ||
           (checks & SECURITY_FLAG_IGNORE_UNKNOWN_CA) != 0},
      {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING,
       (flags & CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG) != 0 ||
           (checks & SECURITY_FLAG_IGNORE_UNKNOWN_CA) != 0},
      {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED,
       (flags & CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG) != 0 ||
           (checks & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) != 0},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_INVALID_NAME_CONSTRAINTS |
           CERT_TRUST_INVALID_EXTENSION,
       TRUST_E_BASIC_CONSTRAINTS,
       (flags & CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG) != 0},
      {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, CERT_E_CRITICAL,
       (flags & CERT_CHAIN_POLICY_IGNORE_NOT_SUPPORTED_CRITICAL_EXT_FLAG) != 0},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE,
       (flags & CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG) != 0 ||
           (checks & SECURITY_FLAG_IGNORE_WRONG_USAGE) != 0},
      {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED, false},
      {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CRYPT_E_REVOCATION_OFFLINE,
       (flags & CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS) ==
               CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS ||
           (checks & SECURITY_FLAG_IGNORE_REVOCATION) != 0},
  };
  // Rows are the outer loop, so priority beats position: if element 0 is expired and element 1 has
  // a bad signature, the signature error at element 1 is reported.
  for (const Check& check : order) {
    if (check.ignored) {
      continue;
    }
    for (size_t i = 0; i < chain->elements.size(); ++i) {
      DWORD status = chain->elements[i].TrustStatus.dwErrorStatus;
      if ((status & check.bits) != 0) {
        pPolicyStatus->dwError = check.error;
        pPolicyStatus->lChainIndex = 0;
        pPolicyStatus->lElementIndex = static_cast<int32_t>(i);
        return 1;
      }
    }
  }
  // Reached only when no error above applied, so a name mismatch never hides a chain problem.
  // Without a server name, no name is compared.
  if (extra != nullptr && extra->dwAuthType == AUTHTYPE_SERVER &&
      extra->pwszServerName != nullptr && *extra->pwszServerName != u'\0' &&
      (checks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) == 0) {
    TvqX509 leaf(CertContextX509(chain->elements[0].pCertContext));
    std::string name = WideToUtf8(WideText(extra->pwszServerName));
    // The name is tried as an IP address first and then as a host name. Both functions return
    // negative values on errors, such as text that is no address, so the result must equal 1 and
    // not merely be nonzero.
    bool matches =
        leaf != nullptr && (X509_check_ip_asc(leaf.get(), name.c_str(), 0) == 1 ||
                            X509_check_host(leaf.get(), name.data(), name.size(), 0, nullptr) == 1);
    ERR_clear_error();
    if (!matches) {
      pPolicyStatus->dwError = CERT_E_CN_NO_MATCH;
      pPolicyStatus->lChainIndex = 0;
      pPolicyStatus->lElementIndex = 0;
    }
  }
  return 1;
}

}  // namespace cryptoapi
