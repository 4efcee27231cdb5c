// The handshake path of the TLS provider and engines. Even first byte: a real handshake
// whose tokens reach the other side cut at the points the input gives; it must complete,
// and no token may come before a whole message. Odd first byte: the rest of the input is
// what a client sends the server, in pieces; anything may fail, but only as EvqSSPIError.
#include <cstdint>
#include <string>

#include "../support/vqTlsTestKit.h"
#include "fuzz_check.h"

namespace {

const tlstest::TestCertificate& Certificate() {
  static const tlstest::TestCertificate certificate =
      tlstest::MakeCertificate("localhost", nullptr);
  return certificate;
}

// Hands bytes to side in pieces whose sizes the input gives; the token of the last piece.
std::string Deliver(tlstest::Side& side, const std::string& bytes, const uint8_t*& cuts,
                    const uint8_t* end) {
  std::string token;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t piece = cuts < end ? 1 + *cuts++ % 97 : bytes.size() - at;
    piece = std::min(piece, bytes.size() - at);
    FUZZ_CHECK(token.empty());  // nothing is answered before the flight is whole
    token = side.Step(bytes.substr(at, piece));
    at += piece;
    if (at < bytes.size()) {
      FUZZ_CHECK(side.state == tsHandshakeIncomplete || !token.empty());
    }
  }
  return token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  TvqTlsServerSspi server;
  TvqTlsClientSspi client;
  client.SetChainPolicyFlags(cpIgnoreAll);
  tlstest::Side serverSide(server, {Certificate().Context()});
  tlstest::Side clientSide(client, {});
  const uint8_t* cuts = data + 1;
  const uint8_t* end = data + size;
  if ((data[0] & 1) == 0) {
    TvqMemoryStream hello;
    FUZZ_CHECK(client.Handshake(hello, {}, true) == tsTokenToSend);
    std::string toServer = hello.DataString();
    for (int round = 0; round < 4 && !(serverSide.Done() && clientSide.Done()); ++round) {
      std::string toClient = Deliver(serverSide, toServer, cuts, end);
      if (clientSide.Done()) {
        break;
      }
      toServer = Deliver(clientSide, toClient, cuts, end);
      if (toServer.empty()) {
        break;
      }
    }
    FUZZ_CHECK(serverSide.Done() && clientSide.Done());
    return 0;
  }
  std::string bytes(reinterpret_cast<const char*>(cuts), static_cast<size_t>(end - cuts));
  try {
    size_t at = 0;
    size_t piece = 1 + bytes.size() % 53;
    while (at < bytes.size()) {
      serverSide.Step(bytes.substr(at, piece));
      at += piece;
    }
  } catch (const EvqSSPIError&) {
  }
  return 0;
}
