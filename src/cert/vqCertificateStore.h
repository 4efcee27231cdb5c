#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "cert/vqCertificate.h"
#include "platform/vqComponent.h"
#include "platform/vqStringList.h"
#include "util/vqUtils.h"

enum TvqCertificateStoreLocation : uint8_t { slCurrentUser = 0, slLocalMachine = 1 };

// ktKeyExchange is the key kind AT_KEYEXCHANGE, ktSignature AT_SIGNATURE.
enum TvqCertificateKeyType : uint8_t { ktKeyExchange = 0, ktSignature = 1 };

// How a certificate chain is built and its revocation checked.
enum TvqCertificateChainVerifyFlag : uint8_t {
  rfCacheEndCert = 0,
  rfCheckCacheOnly = 1,
  rfUseCacheOnlyUrlRetrieval = 2,
  rfCheckEndOnly = 3,
  rfCheckAll = 4,
  rfExcludeRoot = 5,
  rfDisableRootAutoUpdate = 6,
  rfAccumulativeTimeout = 7,
};

// A set of chain flags, bit n for value n.
class TvqCertificateChainVerifyFlags {
 public:
  constexpr TvqCertificateChainVerifyFlags() = default;
  constexpr TvqCertificateChainVerifyFlags(
      std::initializer_list<TvqCertificateChainVerifyFlag> flags) {
    for (TvqCertificateChainVerifyFlag flag : flags) {
      Include(flag);
    }
  }
  constexpr bool Contains(TvqCertificateChainVerifyFlag flag) const {
    return (bits_ >> flag & 1u) != 0;
  }
  constexpr void Include(TvqCertificateChainVerifyFlag flag) {
    bits_ = static_cast<uint8_t>(bits_ | 1u << flag);
  }
  constexpr void Exclude(TvqCertificateChainVerifyFlag flag) {
    bits_ = static_cast<uint8_t>(bits_ & ~(1u << flag));
  }
  constexpr uint8_t Bits() const { return bits_; }
  static constexpr TvqCertificateChainVerifyFlags FromBits(uint8_t bits) {
    TvqCertificateChainVerifyFlags flags;
    flags.bits_ = bits;
    return flags;
  }
  constexpr bool operator==(const TvqCertificateChainVerifyFlags&) const = default;

 private:
  uint8_t bits_ = 0;
};

using TvqCertificateVerifiedEvent = std::function<void(
    TvqObject* sender, TvqCertificate* certificate, int32_t trustStatus, int32_t trustInfo)>;

// Holds certificates for the application and makes self-signed certificates whose private
// keys stay in a key container of the provider. No lock of its own: callers that share one
// store between threads serialise their calls.
class TvqCertificateStore : public TvqComponent {
 public:
  explicit TvqCertificateStore(TvqComponent* owner);
  ~TvqCertificateStore() override;

  // A new self-signed certificate for the X.500 name subject ("CN=host, O=Org,
  // E=admin@host"), owned by the caller. A positive serialNumber's decimal digits are its
  // serial as written; otherwise the tick count's 8 hexadecimal digits. Signed with SHA-256,
  // by the key of container KeyName, or with KeyName empty by a new key of KeyLength bits in a
  // new container whose name KeyName then keeps. Raises EvqCryptError naming the failing
  // step; a KeyLength under 2048 is refused before anything is made.
  std::unique_ptr<TvqCertificate> CreateSelfSigned(const std::string& subject,
                                                   int32_t serialNumber);
  // Frees the certificates of Items.
  void Close();
  // The chain-building flags of the provider for flags.
  static uint32_t ChainFlagsToNative(TvqCertificateChainVerifyFlags flags);

  // The store's certificates; the store frees them.
  TvqCertificateList& Items() { return items_; }

  const std::string& StoreName() const { return storeName_; }
  void SetStoreName(std::string value) { storeName_ = std::move(value); }
  TvqCertificateStoreLocation StoreLocation() const { return storeLocation_; }
  void SetStoreLocation(TvqCertificateStoreLocation value) { storeLocation_ = value; }
  const std::string& CSP() const { return csp_; }
  void SetCSP(std::string value) { csp_ = std::move(value); }
  int32_t ProviderType() const { return providerType_; }
  void SetProviderType(int32_t value) { providerType_ = value; }
  const std::string& KeyName() const { return keyName_; }
  void SetKeyName(std::string value) { keyName_ = std::move(value); }
  int32_t KeyLength() const { return keyLength_; }
  void SetKeyLength(int32_t value) { keyLength_ = value; }
  TvqCertificateKeyType KeyType() const { return keyType_; }
  void SetKeyType(TvqCertificateKeyType value) { keyType_ = value; }
  TvqDateTime ValidFrom() const { return validFrom_; }
  void SetValidFrom(TvqDateTime value) { validFrom_ = value; }
  TvqDateTime ValidTo() const { return validTo_; }
  void SetValidTo(TvqDateTime value) { validTo_ = value; }
  TvqCertificateChainVerifyFlags CertChainFlags() const { return certChainFlags_; }
  void SetCertChainFlags(TvqCertificateChainVerifyFlags value) { certChainFlags_ = value; }
  int32_t KeyUsage() const { return keyUsage_; }
  void SetKeyUsage(int32_t value) { keyUsage_ = value; }
  const TvqStringList& EnhancedKeyUsage() const { return enhancedKeyUsage_; }
  void SetEnhancedKeyUsage(const TvqStringList& value) { enhancedKeyUsage_.Assign(value); }

  TvqCertificateVerifiedEvent OnCertificateVerified;

 protected:
  virtual void DoCertificateVerified(TvqCertificate* certificate, int32_t trustStatus,
                                     int32_t trustInfo);

 private:
  std::string storeName_ = "MY";
  TvqCertificateStoreLocation storeLocation_ = slCurrentUser;
  std::string csp_ = "Microsoft Base Cryptographic Provider v1.0";
  int32_t providerType_ = 1;
  std::string keyName_;
  int32_t keyLength_ = 2048;
  TvqCertificateKeyType keyType_ = ktKeyExchange;
  TvqDateTime validFrom_;
  TvqDateTime validTo_;
  TvqCertificateChainVerifyFlags certChainFlags_;
  int32_t keyUsage_ = 0;
  TvqStringList enhancedKeyUsage_;
  TvqCertificateList items_{true};
  HCERTSTORE storeHandle_ = 0;  // no operation of the system opens a store
};
