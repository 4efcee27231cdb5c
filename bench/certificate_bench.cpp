// Time of making a self-signed RSA 2048 certificate and of loading a certificate's fields,
// against the library's tool (openssl req -x509 -newkey rsa:2048, openssl x509 -text) and
// against the library called directly, in the same run. Ratios above 1 mean slower.
//   certificate_bench [rounds of key generation, default 10]
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cert/vqCertificateStore.h"
#include "platform/cryptoapi/vqCryptoKeyContainer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the mean wall time of one round in milliseconds, so runs with different round counts can
// be compared: 10 rounds taking 1500 ms give 150. The work receives the round index from 0. The
// count must be above zero because it is the divisor.
template <typename Work>
double MillisecondsEach(int rounds, Work work) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    work(i);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

// The measured time includes starting a shell and the openssl process. The arguments reach the
// shell unquoted, so paths in them must not contain spaces. A nonzero status ends the whole
// benchmark, since a failed run would give a meaningless time.
void RunTool(const std::string& arguments) {
  int status = std::system(("openssl " + arguments + " >/dev/null 2>&1").c_str());
  if (status != 0) {
    std::fprintf(stderr, "openssl %s failed\n", arguments.c_str());
    std::exit(1);
  }
}

// The library alone: a key, a certificate over it, signed; what the store does underneath.
void LibrarySelfSigned() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1234);
  // This pointer belongs to the certificate: entries added through it change the subject in place,
  // and it must not be freed.
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  // The issuer is a copy of the finished subject, which makes the certificate self-issued.
  X509_set_issuer_name(certificate, name);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 86400);
  X509_set_pubkey(certificate, key);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(certificate, key, EVP_sha256());
  X509_free(certificate);
  EVP_PKEY_free(key);
}

void Report(const char* what, double ours, const char* peer, double theirs) {
  std::printf("%-34s %9.3f ms   %-30s %9.3f ms   ratio %.2f\n", what, ours, peer, theirs,
              ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 and is raised to 1, so at least one certificate exists for
  // the loading part.
  int keyRounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (keyRounds < 1) {
    keyRounds = 1;
  }
  // A writable array, because mkdtemp replaces the X characters in place.
  char folderTemplate[] = "/tmp/certificate_bench.XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string folder = folderTemplate;
  cryptoapi::SetKeyContainerFolder(folder + "/keys");

  TvqCertificateStore store(nullptr);
  std::unique_ptr<TvqCertificate> last;
  double ours = MillisecondsEach(keyRounds, [&](int i) {
    store.SetKeyName(std::string());  // a new key each time, as the tool makes one
    last = store.CreateSelfSigned("CN=bench, O=Quorelkit, E=bench@example.test", 1000 + i);
  });
  // With -nodes the key is written unencrypted, so the tool never stops to ask for a passphrase.
  double tool = MillisecondsEach(keyRounds, [&](int) {
    RunTool("req -x509 -newkey rsa:2048 -nodes -keyout " + folder + "/tool.key -out " + folder +
            "/tool.pem -subj /CN=bench -days 365");
  });
  double library = MillisecondsEach(keyRounds, [](int) { LibrarySelfSigned(); });
  std::printf("CreateSelfSigned, RSA 2048, %d rounds (key generation dominates and varies)\n",
              keyRounds);
  Report("CreateSelfSigned", ours, "openssl req -x509 -newkey", tool);
  Report("CreateSelfSigned", ours, "libcrypto key+sign", library);

  // The context and its DER bytes are borrowed from the last certificate, which must stay alive
  // until the final loading loop ends.
  PCCERT_CONTEXT context = last->ContextHandle();
  const uint8_t* der = context->pbCertEncoded;
  auto size = static_cast<int32_t>(context->cbCertEncoded);
  const int fieldRounds = 5000;
  double fields = MillisecondsEach(fieldRounds, [&](int) { TvqCertificate loaded(der, size); });
  FILE* out = std::fopen((folder + "/bench.der").c_str(), "wb");
  std::fwrite(der, 1, static_cast<size_t>(size), out);
  // Closing flushes the bytes to disk before the tool reads the file.
  std::fclose(out);
  const int toolRounds = 50;
  double toolText = MillisecondsEach(toolRounds, [&](int) {
    RunTool("x509 -inform DER -noout -text -in " + folder + "/bench.der");
  });
  double printText = MillisecondsEach(fieldRounds, [&](int) {
    // d2i_X509 moves the pointer past what it parsed, so each round starts from a fresh copy.
    const unsigned char* p = der;
    X509* x509 = d2i_X509(nullptr, &p, size);
    BIO* bio = BIO_new(BIO_s_mem());
    X509_print(bio, x509);
    BIO_free(bio);
    X509_free(x509);
  });
  std::printf("\nLoading the fields of one certificate (%d rounds; the tool %d, with its start)\n",
              fieldRounds, toolRounds);
  Report("TvqCertificate from DER", fields, "openssl x509 -text", toolText);
  Report("TvqCertificate from DER", fields, "libcrypto d2i_X509+X509_print", printText);

  // From here on the borrowed DER pointer is invalid.
  last.reset();
  cryptoapi::SetKeyContainerFolder(std::string());
  std::filesystem::remove_all(folder);
  return 0;
}
