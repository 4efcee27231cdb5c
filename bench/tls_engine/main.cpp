// The TLS engines in memory against the physical limit of one core: handshakes per second
// of a server and a client engine (RSA 2048 certificate, ECDHE) beside the RSA 2048 signs per
// second of `openssl speed`, and bulk encryption and decryption beside `openssl speed -evp
// aes-128-gcm` on 16 KiB blocks. Prints each figure and its ratio.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cryptoapi/vqCryptoCert.h"
#include "platform/cryptoapi/vqCryptoKeys.h"
#include "tls/vqSspiTls.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A self-signed RSA 2048 certificate context whose key sits in a volatile container.
PCCERT_CONTEXT MakeContext() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  // Valid from now for 86400 seconds, one day.
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject because the certificate is self-signed. The signature covers all the
  // fields, so each must be set before X509_sign.
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  // A null pointer makes i2d_X509 allocate the buffer, which is why OPENSSL_free releases it
  // afterwards.
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  PCCERT_CONTEXT context =
      cryptoapi::CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(length));
  OPENSSL_free(der);
  // The container name is the only link between certificate and private key: it must match the
  // name in the property set below.
  cryptoapi::ImportVolatileKey("tls-bench", AT_KEYEXCHANGE, key);
  std::u16string container = u"tls-bench";
  std::u16string provider = u"Microsoft Base Cryptographic Provider v1.0";
  // The structure only points at the two strings, so they must stay alive until the property has
  // been set.
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.data();
  info.pwszProvName = provider.data();
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = AT_KEYEXCHANGE;
  cryptoapi::CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return context;
}

std::string Take(TvqMemoryStream& stream) {
  std::string bytes = stream.DataString();
  stream.Clear();
  return bytes;
}

// Replaces the contents and rewinds, because writing leaves the position at the end and the next
// reader would find nothing.
void Put(TvqMemoryStream& stream, const std::string& bytes) {
  stream.Clear();
  stream.WriteString(bytes);
  stream.SetPosition(0);
}

// One whole handshake; what the server sent last, for the client to decrypt.
std::string Handshake(TvqTlsServerSspi& server, TvqTlsClientSspi& client,
                      const TvqTlsCertificates& certificates) {
  // One stream serves both directions: an engine reads its input from it and leaves its answer in
  // it. The client starts with an empty stream, which yields its first message.
  TvqMemoryStream buffer;
  client.Handshake(buffer, {}, true);
  std::string toServer = Take(buffer);
  for (;;) {
    Put(buffer, toServer);
    TvqTlsState serverState = server.Handshake(buffer, certificates, false);
    std::string toClient = Take(buffer);
    // The server finishes last, and its final output is returned undelivered. A caller that goes
    // on to use the connection must give it to the client first.
    if (serverState == tsOk || serverState == tsDoneWithExtra) {
      return toClient;
    }
    Put(buffer, toClient);
    client.Handshake(buffer, {}, true);
    toServer = Take(buffer);
  }
}

// The value openssl speed reports on the line that starts with prefix, in column.
double Speed(const std::string& arguments, const std::string& prefix, int column) {
  std::string command = "openssl speed -seconds 2 " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return 0;
  }
  char line[512];
  double value = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    // rfind with position 0 matches only at the start of the line, so it is a prefix test.
    if (text.rfind(prefix, 0) != 0) {
      continue;
    }
    // Columns count from 0 after the prefix. If the fields there are 0.000500s 0.000015s 2000.0
    // 66000.0, column 2 gives 2000.
    std::istringstream fields(text.substr(prefix.size()));
    std::string field;
    for (int i = 0; i <= column && fields >> field; ++i) {
      if (i == column) {
        // A trailing k stands for thousands: 5000000.00k becomes 5e9 bytes per second. When no
        // line matches, the result stays 0 and the callers print no ratio.
        bool kilo = !field.empty() && field.back() == 'k';
        value = std::stod(kilo ? field.substr(0, field.size() - 1) : field) * (kilo ? 1000 : 1);
      }
    }
  }
  pclose(pipe);
  return value;
}

}  // namespace

int main() {
  // MakeContext hands over ownership of the context, so main has to free it.
  TvqTlsCertificates certificates = {MakeContext()};

  int handshakes = 0;
  Clock::time_point start = Clock::now();
  // Both engines are built anew for each handshake, so their construction and teardown count in
  // the rate.
  while (Seconds(start) < 3.0) {
    TvqTlsServerSspi server;
    TvqTlsClientSspi client;
    client.SetChainPolicyFlags(cpIgnoreAll);
    Handshake(server, client, certificates);
    ++handshakes;
  }
  // Computed before openssl speed runs, whose seconds would otherwise count as handshake time. The
  // divisor is the real elapsed time, since the last handshake may end after the 3 s mark.
  double handshakeRate = handshakes / Seconds(start);
  double signRate = Speed("rsa2048", "rsa 2048 bits", 2);
  std::printf("handshakes/s (server+client engines, one core): %.0f\n", handshakeRate);
  std::printf("openssl speed rsa2048 signs/s:                   %.0f\n", signRate);
  if (signRate > 0) {
    std::printf("ratio:                                           %.3f\n",
                handshakeRate / signRate);
  }

  TvqTlsServerSspi server;
  TvqTlsClientSspi client;
  client.SetChainPolicyFlags(cpIgnoreAll);
  std::string tickets = Handshake(server, client, certificates);
  TvqMemoryStream plain;
  TvqMemoryStream remainder;
  // TLS records must be decrypted in the order they were sent, so the server's last handshake
  // output goes through the client before any bulk data.
  Put(plain, tickets);
  TvqMemoryStream ignored;
  client.DecryptData(plain, ignored, remainder);

  // 16384 bytes is the largest plaintext a TLS record may carry. With 64 such blocks a round
  // handles 1048576 bytes.
  const int64_t blockSize = 16384;
  const int64_t blocks = 64;
  std::string text(static_cast<size_t>(blockSize * blocks), 'm');
  TvqMemoryStream source;
  Put(source, text);
  // Every record made is decrypted, so that both ends stay in step; each side is timed alone.
  TvqMemoryStream records;
  TvqMemoryStream output;
  int64_t encrypted = 0;
  int64_t decrypted = 0;
  double encryptSeconds = 0;
  double decryptSeconds = 0;
  // The 4 s budget counts only time spent inside the two calls. Clearing the streams falls outside
  // both timings.
  while (encryptSeconds + decryptSeconds < 4.0) {
    records.Clear();
    Clock::time_point round = Clock::now();
    server.EncryptData(source, records, static_cast<int64_t>(text.size()));
    encryptSeconds += Seconds(round);
    encrypted += static_cast<int64_t>(text.size());
    output.Clear();
    round = Clock::now();
    client.DecryptData(records, output, remainder);
    decryptSeconds += Seconds(round);
    // Counts the plaintext that really came out, not the amount that was sent in.
    decrypted += output.Size();
  }
  double encryptRate = encrypted / encryptSeconds;
  double decryptRate = decrypted / decryptSeconds;
  // Only one block size is requested, so its figure is the first column after the name.
  double gcmRate = Speed("-bytes 16384 -evp aes-128-gcm", "AES-128-GCM", 0);
  std::printf("encrypt MB/s (16 KiB records):                   %.0f\n", encryptRate / 1e6);
  std::printf("decrypt MB/s (16 KiB records):                   %.0f\n", decryptRate / 1e6);
  std::printf("openssl speed -evp aes-128-gcm MB/s (16 KiB):    %.0f\n", gcmRate / 1e6);
  if (gcmRate > 0) {
    std::printf("ratios:                                          %.3f encrypt, %.3f decrypt\n",
                encryptRate / gcmRate, decryptRate / gcmRate);
  }
  cryptoapi::CertFreeCertificateContext(certificates[0]);
  return 0;
}
