/*
 * Hands out RSA key handles and private keys from key containers. The handle calls go from a
 * provider context to its container, find or generate the key there, and put it with its container
 * into one table for the process. The functions that return an EVP_PKEY bypass that table and give
 * the caller a reference to free. Failures come back as 0 or null with the last error set, in
 * places by the container itself.
 */
#include "platform/cryptoapi/vqCryptoKeys.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <new>
#include <string>
#include <vector>

#include "platform/cryptoapi/vqCryptoAsn1.h"
#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoErrors.h"
#include "platform/cryptoapi/vqCryptoKeyContainer.h"
#include "platform/cryptoapi/vqCryptoLayout.h"
#include "platform/cryptoapi/vqCryptoProvider.h"
#include "platform/cryptoapi/vqCryptoText.h"
#include "platform/cryptoapi/vqHandleTable.h"

namespace cryptoapi {

namespace {

constexpr DWORD kDefaultKeyBits = 2048;
constexpr DWORD kMinimumKeyBits = 2048;
constexpr DWORD kMaximumKeyBits = 16384;

// A key handle: the container it came from and the key; never changes once made.
struct TvqKeyObject {
  std::shared_ptr<TvqKeyContainer> container;
  DWORD keySpec;
  TvqPkey key;
};

// Built at first use, so no static initialiser elsewhere can reach the table before it exists.
TvqHandleTable<TvqKeyObject>& Keys() {
  static TvqHandleTable<TvqKeyObject> keys;
  return keys;
}

// The container of a context; null with the last error.
std::shared_ptr<TvqKeyContainer> ContainerOf(HCRYPTPROV hProv) {
  std::shared_ptr<TvqProviderContext> context = FindContext(hProv);
  if (context == nullptr) {
    Fail(NTE_BAD_UID);
    return nullptr;
  }
  if (context->container == nullptr) {
    Fail(NTE_BAD_KEYSET);
    return nullptr;
  }
  return context->container;
}

// A failed allocation becomes NTE_NO_MEMORY here, and *phKey then keeps its old value.
BOOL AddKey(std::shared_ptr<TvqKeyContainer> container, DWORD keySpec, TvqPkey key,
            HCRYPTKEY* phKey) {
  try {
    *phKey = Keys().Add(std::make_shared<TvqKeyObject>(
        TvqKeyObject{std::move(container), keySpec, std::move(key)}));
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
  return 1;
}

}  // namespace

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (phKey == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::shared_ptr<TvqKeyContainer> container = ContainerOf(hProv);
  if (container == nullptr) {
    return 0;
  }
  DWORD keySpec = Algid == AT_KEYEXCHANGE || Algid == CALG_RSA_KEYX ? AT_KEYEXCHANGE
                  : Algid == AT_SIGNATURE || Algid == CALG_RSA_SIGN ? AT_SIGNATURE
                                                                    : 0;
  if (keySpec == 0) {
    return Fail(NTE_BAD_ALGID);
  }
  // A dwFlags of 0x10000000 asks for 4096 bits; 0x00000001 has nothing in the high half and gets
  // the default.
  DWORD bits = dwFlags >> 16;
  if (bits == 0) {
    bits = kDefaultKeyBits;
  }
  if (bits < kMinimumKeyBits || bits > kMaximumKeyBits) {
    return FailWithDetail(NTE_BAD_FLAGS, "an RSA key has " + std::to_string(kMinimumKeyBits) +
                                             " to " + std::to_string(kMaximumKeyBits) +
                                             " bits, not " + std::to_string(bits));
  }
  // Asked before generating, so that a taken slot fails at once and not after a slow RSA
  // generation. StoreKey refuses a taken slot as well, which settles the case of two threads that
  // both find it free.
  TvqPkey present = container->Key(keySpec);
  if (present != nullptr) {
    return Fail(NTE_EXISTS);
  }
  // Only NTE_NO_KEY means that the slot is free. Another error, such as a key file that cannot be
  // used, is passed on, so no new key is made while an old one may still be there.
  if (GetLastError() != NTE_NO_KEY) {
    return 0;
  }
  TvqPkey key(EVP_RSA_gen(bits));
  if (key == nullptr) {
    ERR_clear_error();
    return Fail(NTE_FAIL);
  }
  // The handle comes after the container has accepted the key, so no handle exists for a key that
  // was not kept. If AddKey then fails, the key stays and CryptGetUserKey can still open it.
  if (container->StoreKey(keySpec, key.get()) == 0) {
    return 0;
  }
  return AddKey(std::move(container), keySpec, std::move(key), phKey);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  if (phUserKey == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::shared_ptr<TvqKeyContainer> container = ContainerOf(hProv);
  if (container == nullptr) {
    return 0;
  }
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
    return Fail(NTE_NO_KEY);
  }
  TvqPkey key = container->Key(dwKeySpec);
  if (key == nullptr) {
    return 0;
  }
  return AddKey(std::move(container), dwKeySpec, std::move(key), phUserKey);
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
  // Only the handle goes; the container keeps its key.
  if (Keys().Remove(hKey) == nullptr) {
    return Fail(NTE_BAD_KEY);
  }
  return 1;
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              CERT_PUBLIC_KEY_INFO* pInfo, DWORD* pcbInfo) {
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) {
    return Fail(E_INVALIDARG);
  }
  TvqPkey key(ProviderPrivateKey(hCryptProv, dwKeySpec));
  if (key == nullptr) {
    return 0;
  }
  TvqPublicKey publicKey;
  if (!PublicKeyOf(key.get(), publicKey)) {
    ERR_clear_error();
    return Fail(NTE_BAD_KEY);
  }
  // The fill may run twice, to measure and to write, so the key is decoded beforehand and both
  // passes see the same data.
  return ReturnLayout(pInfo, pcbInfo, [&](TvqLayout& layout) {
    LayOutPublicKey(layout, publicKey, *layout.Make<CERT_PUBLIC_KEY_INFO>());
  });
}

EVP_PKEY* ContainerPrivateKey(std::string_view containerName, DWORD keySpec) {
  try {
    std::shared_ptr<TvqKeyContainer> container = AcquireKeyContainer(containerName, 0);
    return container != nullptr ? container->Key(keySpec).release() : nullptr;
  } catch (const std::bad_alloc&) {
    Fail(NTE_NO_MEMORY);
    return nullptr;
  }
}

EVP_PKEY* CertificatePrivateKey(PCCERT_CONTEXT context) {
  TvqX509 certificate(CertContextX509(context));
  if (certificate == nullptr) {
    return nullptr;
  }
  DWORD size = 0;
  // Whatever made the size query fail, the caller gets CRYPT_E_NO_KEY_PROPERTY.
  if (CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) == 0) {
    Fail(CRYPT_E_NO_KEY_PROPERTY);
    return nullptr;
  }
  // Elements of max_align_t align the block for the record read from it, and the extra one covers
  // the remainder: with 16-byte elements, 40 bytes need 40 / 16 + 1 = 3.
  std::vector<std::max_align_t> block(size / sizeof(std::max_align_t) + 1);
  if (CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size) ==
      0) {
    return nullptr;
  }
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
  std::string name = WideToUtf8(WideText(info->pwszContainerName));
  TvqPkey key(ContainerPrivateKey(name, info->dwKeySpec));
  if (key == nullptr) {
    return nullptr;
  }
  // The property merely names a container, which may hold some other key, so the pair is compared
  // before the key is handed out.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    FailWithDetail(NTE_BAD_PUBLIC_KEY,
                   "the key of container " + name + " is not the certificate's key");
    return nullptr;
  }
  return key.release();
}

BOOL ImportVolatileKey(std::string_view containerName, DWORD keySpec, EVP_PKEY* key) {
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
    return Fail(NTE_BAD_KEY);
  }
  try {
    return CreateVolatileKeyContainer(containerName, keySpec, key);
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
}

EVP_PKEY* ProviderPrivateKey(HCRYPTPROV hProv, DWORD keySpec) {
  std::shared_ptr<TvqKeyContainer> container = ContainerOf(hProv);
  return container != nullptr ? container->Key(keySpec).release() : nullptr;
}

}  // namespace cryptoapi
