#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cryptoapi/vqCryptoTypes.h"
#include "platform/vqStringList.h"
#include "util/vqCryptAPI.h"
#include "util/vqUtils.h"

// One certificate held by the provider, with its main fields as ready-made texts and
// numbers. The object holds one reference to its context. Its fields are read by LoadFields
// and then only read, so any number of threads may read one certificate; SetKeyProviderInfo
// and LoadFields are for its owner.
class TvqCertificate {
 public:
  // Takes a reference of its own to context; the caller keeps and releases its own.
  explicit TvqCertificate(PCCERT_CONTEXT context);
  // From encoded bytes: a DER certificate or a PKCS #7 message (its first certificate).
  // Raises EvqCryptError when they are neither.
  TvqCertificate(const uint8_t* data, int32_t size);
  TvqCertificate(const TvqCertificate&) = delete;
  TvqCertificate& operator=(const TvqCertificate&) = delete;
  ~TvqCertificate();

  PCCERT_CONTEXT ContextHandle() const { return context_; }

  // Names the key container of the certificate's private key, then reloads the fields.
  void SetKeyProviderInfo(const std::string& containerName, const std::string& providerName,
                          int32_t providerType, int32_t keySpec);
  void LoadFields();

  // The provider's name for an identifier; the identifier itself when it has none.
  static std::string OidDisplayName(const std::string& oid);

  const std::string& SubjectDisplayName() const { return subjectDisplayName_; }
  const std::string& IssuerDisplayName() const { return issuerDisplayName_; }
  const std::string& MailAddress() const { return mailAddress_; }
  const std::string& SerialText() const { return serialText_; }
  TvqDateTime NotBeforeTime() const { return notBeforeTime_; }
  TvqDateTime NotAfterTime() const { return notAfterTime_; }
  const std::string& FriendlyText() const { return friendlyText_; }
  const std::string& UsageOids() const { return usageOids_; }
  int32_t FormatVersion() const { return formatVersion_; }
  const std::string& SignatureOid() const { return signatureOid_; }
  const std::string& SignatureAlgName() const { return signatureAlgName_; }
  const std::string& KeyAlgorithmOid() const { return keyAlgorithmOid_; }
  const std::string& KeyAlgName() const { return keyAlgName_; }
  int32_t KeyBits() const { return keyBits_; }
  const std::string& KeyContainer() const { return keyContainer_; }
  const std::string& Sha1Hash() const { return sha1Hash_; }
  const std::string& SubjectKeyIdText() const { return subjectKeyIdText_; }

 private:
  PCCERT_CONTEXT context_ = nullptr;
  std::string subjectDisplayName_;
  std::string issuerDisplayName_;
  std::string mailAddress_;
  std::string serialText_;
  TvqDateTime notBeforeTime_ = 0;
  TvqDateTime notAfterTime_ = 0;
  std::string friendlyText_;
  std::string usageOids_;
  int32_t formatVersion_ = 0;
  std::string signatureOid_;
  std::string signatureAlgName_;
  std::string keyAlgorithmOid_;
  std::string keyAlgName_;
  int32_t keyBits_ = 0;
  std::string keyContainer_;
  std::string sha1Hash_;
  std::string subjectKeyIdText_;
};

// An ordered list of certificates; one that owns its items frees them when cleared.
class TvqCertificateList {
 public:
  explicit TvqCertificateList(bool ownsItems) : ownsItems_(ownsItems) {}
  TvqCertificateList(const TvqCertificateList&) = delete;
  TvqCertificateList& operator=(const TvqCertificateList&) = delete;
  ~TvqCertificateList() { Clear(); }

  void Add(TvqCertificate* certificate) { items_.push_back(certificate); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Raises std::out_of_range for an index outside the list.
  TvqCertificate* Items(int32_t index) const { return items_.at(static_cast<size_t>(index)); }
  void Clear();
  bool OwnsItems() const { return ownsItems_; }

 private:
  const bool ownsItems_;
  std::vector<TvqCertificate*> items_;
};

// An extension of a new certificate, encoded into one CERT_EXTENSION record whose value
// lives in the extension until it is encoded again or destroyed.
class TvqCertificateExtension {
 public:
  TvqCertificateExtension() = default;
  TvqCertificateExtension(const TvqCertificateExtension&) = delete;
  TvqCertificateExtension& operator=(const TvqCertificateExtension&) = delete;
  virtual ~TvqCertificateExtension() = default;

  virtual void Encode(CERT_EXTENSION& entry) = 0;
  const TvqCryptData* EncodedValue() const { return encodedValue_.get(); }

 protected:
  // Encodes structure as structType into EncodedValue and points value at it; raises
  // EvqCryptError "CryptEncodeObject".
  void EncodeValue(CRYPT_OBJID_BLOB& value, LPCSTR structType, const void* structure);

 private:
  std::unique_ptr<TvqCryptData> encodedValue_;
};

// Key usage, critical: the low byte of UsageBits (CERT_DIGITAL_SIGNATURE_KEY_USAGE, ...).
class TvqKeyUsageExtension : public TvqCertificateExtension {
 public:
  explicit TvqKeyUsageExtension(int32_t usageBits = 0) : usageBits_(usageBits) {}
  void Encode(CERT_EXTENSION& entry) override;
  int32_t UsageBits() const { return usageBits_; }
  void SetUsageBits(int32_t value) { usageBits_ = value; }

 private:
  int32_t usageBits_;
};

// Enhanced key usage, not critical: one dotted identifier per line of a list it borrows.
class TvqEnhancedKeyUsageExtension : public TvqCertificateExtension {
 public:
  explicit TvqEnhancedKeyUsageExtension(const TvqStringList* usageList = nullptr)
      : usageList_(usageList) {}
  void Encode(CERT_EXTENSION& entry) override;
  const TvqStringList* UsageList() const { return usageList_; }
  void SetUsageList(const TvqStringList* value) { usageList_ = value; }

 private:
  const TvqStringList* usageList_;
};

// An owning list of extensions and the record array they encode into.
class TvqCertificateExtensions {
 public:
  TvqCertificateExtensions() = default;
  TvqCertificateExtensions(const TvqCertificateExtensions&) = delete;
  TvqCertificateExtensions& operator=(const TvqCertificateExtensions&) = delete;

  void Add(std::unique_ptr<TvqCertificateExtension> extension);
  void Clear();
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TvqCertificateExtension* Items(int32_t index) const {
    return items_.at(static_cast<size_t>(index)).get();
  }
  // Count records, each encoded by its extension, in list order; null for an empty list.
  // The array lives until the next Add, Clear or BuildArray.
  CERT_EXTENSION* BuildArray();
  const std::vector<CERT_EXTENSION>& EncodedArray() const { return encodedArray_; }

 private:
  std::vector<std::unique_ptr<TvqCertificateExtension>> items_;
  std::vector<CERT_EXTENSION> encodedArray_;
};
