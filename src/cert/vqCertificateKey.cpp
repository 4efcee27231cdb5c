/*
 * Turns PEM files into a certificate bound to a private key in a key container, plus its chain.
 * LoadOperatorCertificate drives the helpers: files are read whole with a size limit, parsed by
 * OpenSSL into owning handles, checked, and then re-encoded as DER to build the TvqCertificate
 * objects. The checks run before the key is imported, so a key that is refused or belongs to
 * another certificate never reaches a container. Key text is wiped from its buffer once parsed,
 * and OpenSSL's error queue is cleared after the parsing steps so that old entries do not show up
 * in later calls on the thread.
 */
#include "cert/vqCertificateKey.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cryptoapi/vqCryptoAsn1.h"
#include "platform/cryptoapi/vqCryptoKeys.h"

namespace {

using cryptoapi::TvqPkey;
using cryptoapi::TvqX509;

// 1,048,576 bytes; a file of exactly that size still passes. The limit also keeps the size within
// the int that BIO_new_mem_buf takes.
constexpr off_t kMaxFileSize = 1 << 20;
constexpr int32_t kFileError = static_cast<int32_t>(NTE_PERM);
constexpr int32_t kCertificateExpired = static_cast<int32_t>(0x800B0101);  // CERT_E_EXPIRED

[[noreturn]] void Raise(const std::string& file, const std::string& reason, int32_t code) {
  throw EvqCryptError(file + ": " + reason, code);
}

// The whole of a regular file of at most kMaxFileSize bytes, and its mode when asked for. No
// FIFO or device holds the open, and none is read.
std::string ReadSmallFile(const std::string& file, mode_t* mode = nullptr) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because building the strings below may change errno.
    int error = errno;
    Raise(file,
          error == ENOENT ? "no such file" : std::string("cannot be read: ") + std::strerror(error),
          error == ENOENT ? static_cast<int32_t>(CRYPT_E_NOT_FOUND) : kFileError);
  }
  struct stat info {};
  std::string text;
  std::string failure;
  // Checked on the open descriptor, so the type, size and mode belong to the very file that is
  // read, even if the path is replaced meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    failure = "not a regular file";
  } else if (info.st_size > kMaxFileSize) {
    failure = "too large for a certificate or key file";
  } else {
    text.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // A read may return less than asked: for 5000 bytes, a first read of 4096 leaves done at 4096
    // and the next asks for 904. An empty file skips the loop and gives an empty text, which the
    // callers report as holding no certificate or key.
    while (failure.empty() && done < text.size()) {
      ssize_t n = read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        failure =
            n < 0 ? std::string("cannot be read: ") + std::strerror(errno) : "shrank while read";
      } else {
        done += static_cast<size_t>(n);
      }
    }
  }
  close(fd);
  if (!failure.empty()) {
    // The part already read may belong to a private key.
    OPENSSL_cleanse(text.data(), text.size());
    Raise(file, failure, kFileError);
  }
  if (mode != nullptr) {
    *mode = info.st_mode;
  }
  return text;
}

// Every certificate of a PEM text, in order.
std::vector<TvqX509> PemCertificates(const std::string& text) {
  std::vector<TvqX509> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  while (bio != nullptr) {
    TvqX509 certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    // Null ends the loop at the first failed read, which includes the normal end of the text.
    if (certificate == nullptr) {
      break;
    }
    out.push_back(std::move(certificate));
  }
  BIO_free(bio);
  // Running out of PEM blocks leaves an error in OpenSSL's queue even when certificates were
  // found.
  ERR_clear_error();
  return out;
}

// Without a callback OpenSSL would prompt for a passphrase on the terminal; -1 makes the read fail
// instead.
int NoPassword(char*, int, int, void*) {
  return -1;
}

TvqPkey PemKey(const std::string& file) {
  mode_t mode = 0;
  std::string text = ReadSmallFile(file, &mode);
  // Matches both the PKCS #8 "BEGIN ENCRYPTED PRIVATE KEY" line and the "Proc-Type: 4,ENCRYPTED"
  // header of the older formats, and gives a clearer reason than a failed parse would.
  if (text.find("ENCRYPTED") != std::string::npos) {
    OPENSSL_cleanse(text.data(), text.size());
    Raise(file, "the key is encrypted; give it without a passphrase",
          static_cast<int32_t>(NTE_BAD_KEY));
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  TvqPkey key(bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, &NoPassword, nullptr)
                             : nullptr);
  BIO_free(bio);
  OPENSSL_cleanse(text.data(), text.size());
  ERR_clear_error();
  if (key == nullptr) {
    Raise(file, "holds no PEM private key", static_cast<int32_t>(NTE_BAD_KEY));
  }
  // Its group may share it (as ssl-cert does); every user may not: the key would be anyone's,
  // and the server's identity with it.
  if ((mode & (S_IROTH | S_IWOTH)) != 0) {
    Raise(file, "every user may read or write this private key; run: chmod o-rw " + file,
          kFileError);
  }
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    if (EVP_PKEY_get_bits(key.get()) < 2048) {
      Raise(file,
            "an RSA key of " + std::to_string(EVP_PKEY_get_bits(key.get())) +
                " bits is refused; TLS peers accept 2048 bits or more",
            static_cast<int32_t>(NTE_BAD_KEY));
    }
  } else if (EVP_PKEY_is_a(key.get(), "EC")) {
    char curve[64] = {};
    size_t length = 0;
    // length stays 0 when no group name is available, so such a key is refused as "(unnamed)". The
    // comparison below accepts both the OpenSSL and the NIST spelling of each curve.
    EVP_PKEY_get_group_name(key.get(), curve, sizeof curve, &length);
    std::string name(curve, length);
    if (name != "prime256v1" && name != "P-256" && name != "secp384r1" && name != "P-384") {
      Raise(file,
            "an EC key on curve " + (name.empty() ? std::string("(unnamed)") : name) +
                " is refused; use P-256 or P-384",
            static_cast<int32_t>(NTE_BAD_KEY));
    }
  } else {
    Raise(file, "the key is neither RSA nor ECDSA", static_cast<int32_t>(NTE_BAD_KEY));
  }
  return key;
}

// With der null, i2d_X509 allocates the buffer, which must be released with OPENSSL_free, also
// when the constructor throws.
std::unique_ptr<TvqCertificate> CertificateOf(X509* certificate) {
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  if (length <= 0) {
    ERR_clear_error();
    throw EvqCryptError("The certificate cannot be encoded",
                        static_cast<int32_t>(CRYPT_E_BAD_ENCODE));
  }
  std::unique_ptr<TvqCertificate> out;
  try {
    out = std::make_unique<TvqCertificate>(der, length);
  } catch (...) {
    OPENSSL_free(der);
    throw;
  }
  OPENSSL_free(der);
  return out;
}

// The container of this process that keeps key: named by the certificate, so that loading
// the same files again finds the key already there.
std::string ContainerFor(X509* certificate, EVP_PKEY* key, DWORD keySpec) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  unsigned int length = 0;
  X509_digest(certificate, EVP_sha1(), digest, &length);
  std::string name = "operator-" + BytesToHexText(digest, static_cast<int32_t>(length));
  // Zero may mean that an earlier load already filled the container. That counts as success only
  // if the key in it equals this one; EVP_PKEY_eq returns 1 for equal and 0 or a negative value
  // otherwise.
  if (cryptoapi::ImportVolatileKey(name, keySpec, key) == 0) {
    TvqPkey present(cryptoapi::ContainerPrivateKey(name, keySpec));
    if (present == nullptr || EVP_PKEY_eq(present.get(), key) != 1) {
      RaiseCryptError("CryptImportKey");
    }
  }
  return name;
}

}  // namespace

TvqOperatorCertificate LoadOperatorCertificate(const std::string& certificateFile,
                                               const std::string& keyFile,
                                               const std::string& chainFile) {
  std::vector<TvqX509> certificates = PemCertificates(ReadSmallFile(certificateFile));
  if (certificates.empty()) {
    Raise(certificateFile, "holds no PEM certificate", static_cast<int32_t>(CRYPT_E_ASN1_BADTAG));
  }
  // Chain file entries go behind those of the certificate file: two certificates there and one
  // here give the leaf at index 0 and issuers at 1 and 2.
  if (!chainFile.empty()) {
    std::vector<TvqX509> chain = PemCertificates(ReadSmallFile(chainFile));
    if (chain.empty()) {
      Raise(chainFile, "holds no PEM certificate", static_cast<int32_t>(CRYPT_E_ASN1_BADTAG));
    }
    for (TvqX509& certificate : chain) {
      certificates.push_back(std::move(certificate));
    }
  }
  X509* leaf = certificates.front().get();
  // X509_cmp_current_time gives a negative value for a time that is past or now and 0 for one it
  // cannot read, so both are refused.
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) {
    Raise(certificateFile, "the certificate has expired", kCertificateExpired);
  }
  TvqPkey key = PemKey(keyFile);
  if (X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    Raise(keyFile, "the key does not match the certificate of " + certificateFile,
          static_cast<int32_t>(NTE_BAD_PUBLIC_KEY));
  }
  // PemKey lets only RSA and EC keys through, so AT_SIGNATURE here means an EC key. The same value
  // must go to the container and to the provider info, or the key would not be found under it.
  DWORD keySpec = EVP_PKEY_is_a(key.get(), "RSA") ? AT_KEYEXCHANGE : AT_SIGNATURE;

  TvqOperatorCertificate out;
  out.certificate = CertificateOf(leaf);
  out.certificate->SetKeyProviderInfo(ContainerFor(leaf, key.get(), keySpec), std::string(),
                                      PROV_RSA_FULL, static_cast<int32_t>(keySpec));
  // Index 0 is the leaf, already in out.certificate.
  for (size_t i = 1; i < certificates.size(); ++i) {
    out.chain.push_back(CertificateOf(certificates[i].get()));
  }
  return out;
}
