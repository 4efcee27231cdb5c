// The record framing of the TLS provider and the engine's decryption over it. The input,
// cut anywhere, follows a real record on an established session: what is whole is
// decrypted once, what is not stays in the remainder, and the real record's text always
// comes out first. The framing's own answers are checked against the bytes.
#include <cstdint>
#include <string>

#include "../support/vqTlsTestKit.h"
#include "fuzz_check.h"
#include "platform/sspi/vqTlsRecord.h"

namespace {

const tlstest::TestCertificate& Certificate() {
  static const tlstest::TestCertificate certificate =
      tlstest::MakeCertificate("localhost", nullptr);
  return certificate;
}

void CheckFraming(const uint8_t* data, size_t size) {
  sspi::TvqRecordInfo info = sspi::ScanRecord(data, size);
  if (info.scan == sspi::TvqRecordScan::rsWhole) {
    FUZZ_CHECK(info.size >= sspi::kTlsRecordHeaderSize && info.size <= size);
    FUZZ_CHECK(info.size - sspi::kTlsRecordHeaderSize ==
               ((static_cast<size_t>(data[3]) << 8) | data[4]));
  } else if (info.scan == sspi::TvqRecordScan::rsIncomplete) {
    FUZZ_CHECK(info.missing >= 1 &&
               info.missing <= sspi::kTlsRecordHeaderSize + sspi::kTlsMaxRecordBody);
  }
  sspi::TvqRecordRun run = sspi::ScanWholeRecords(data, size);
  FUZZ_CHECK(run.wholeBytes <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckFraming(data, size);
  if (size < 1) {
    return 0;
  }
  TvqTlsServerSspi server;
  TvqTlsClientSspi client;
  client.SetChainPolicyFlags(cpIgnoreAll);
  tlstest::Side serverSide(server, {Certificate().Context()});
  tlstest::Side clientSide(client, {});
  std::string toClient;
  FUZZ_CHECK(tlstest::RunHandshake(clientSide, serverSide, toClient));
  std::string text = "+OK " + std::string(data[0] * 64u, 'm') + "\r\n";
  std::string bytes = toClient + tlstest::Encrypt(server, text);
  bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Cut once, where the first byte says.
  size_t cut = bytes.size() * data[0] / 256;
  std::string plain;
  std::string pending;
  try {
    for (const std::string& piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
      pending += piece;
      TvqTlsState state;
      std::string remainder;
      plain += tlstest::Decrypt(client, pending, state, &remainder);
      if (state == tsPartialRecord) {
        FUZZ_CHECK(remainder.size() < pending.size());
        pending = remainder;
      } else if (state != tsIncompleteRecord) {
        pending.clear();
      }
      if (state == tsClosedByPeer) {
        break;
      }
    }
  } catch (const EvqSSPIError&) {
  }
  FUZZ_CHECK(plain.compare(0, std::min(plain.size(), text.size()), text, 0,
                           std::min(plain.size(), text.size())) == 0);
  return 0;
}
