/*
 * Checks three layers of the TLS support from the bottom up: loading the SSPI function table and
 * naming its errors, the provider's answers through that table, and two byte parsers, one for
 * record framing and one for the key share extension. The loader tests swap in fake module loaders
 * through a process-wide hook, which the fixture puts back after use. The parser tests are tables
 * of literal bytes with expected results and need no connection.
 */
#include "tls/vqSspi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sspi/vqSspiProvider.h"
#include "platform/sspi/vqTlsKeyShare.h"
#include "platform/sspi/vqTlsRecord.h"

namespace {

const cryptoapi::TvqModule* NoModule(std::string_view /*name*/) {
  return nullptr;
}

// The module is found but exports nothing, so the load gets one step further than with NoModule
// and ends with code -2 instead of -1.
const cryptoapi::TvqModule* ModuleWithoutInit(std::string_view /*name*/) {
  static const cryptoapi::TvqModule module{"security.dll", {}};
  return &module;
}

// An initialization routine that can be found and called but yields no table, which leads to code
// -3.
SecurityFunctionTableA* NoTable() {
  return nullptr;
}

const cryptoapi::TvqModule* ModuleWithNullTable(std::string_view /*name*/) {
  static const cryptoapi::TvqExport exports[] = {
      {"InitSecurityInterfaceA", reinterpret_cast<cryptoapi::TvqProc>(&NoTable)}};
  // Static, like the export list it is built from, because the caller gets a pointer that must
  // outlive this call.
  static const cryptoapi::TvqModule module{"security.dll", exports};
  return &module;
}

// Only the last name of the loading order is known.
const cryptoapi::TvqModule* OnlySecur32(std::string_view name) {
  return name == "secur32.dll" ? sspi::LoadModule(name) : nullptr;
}

class SspiLoaderTest : public ::testing::Test {
 protected:
  // The hook outlives a test, so a fake left installed would reach later tests that use TvqSspi;
  // null brings back the normal loading.
  ~SspiLoaderTest() override { SetSspiModuleLoader(nullptr); }
};

TEST_F(SspiLoaderTest, EachFailingLoadStepRaisesItsCodeAndTheNextUseTriesAgain) {
  struct Case {
    TvqSspiModuleLoader loader;
    int32_t code;
    const char* text;
  } cases[] = {
      {&NoModule, -1, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
      {&ModuleWithoutInit, -2, "Could not get security initialization routine"},
      {&ModuleWithNullTable, -3, "Could not initialize the security package"},
  };
  for (const Case& c : cases) {
    SetSspiModuleLoader(c.loader);
    TvqSspi sspi;
    try {
      sspi.FunctionTable();
      // Reached only if no exception came; FAIL also returns from the test, so later cases are not
      // run.
      FAIL() << c.code;
    } catch (const EvqSSPIError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
    // A failed load must leave no handle behind. The same object is then used again with the
    // normal loader, which shows that the failure is not remembered.
    EXPECT_EQ(sspi.LibraryHandle(), nullptr);
    SetSspiModuleLoader(nullptr);
    EXPECT_NE(sspi.FunctionTable(), nullptr);
  }
}

TEST_F(SspiLoaderTest, TriesTheNamesInOrder) {
  SetSspiModuleLoader(&OnlySecur32);
  TvqSspi sspi;
  ASSERT_NE(sspi.FunctionTable(), nullptr);
  EXPECT_EQ(sspi.LibraryHandle()->name, "secur32.dll");
}

TEST(SspiErrorTest, TextsOfCodes) {
  bool known = false;
  EXPECT_EQ(SspiErrorText(-4, &known), "AcquireCredentials failed");
  EXPECT_TRUE(known);
  // System texts lose their final full stop.
  EXPECT_EQ(SspiErrorText(SEC_E_ILLEGAL_MESSAGE, &known),
            "The message received was unexpected or badly formatted");
  // The unknown code is put into the text as lower-case hex without a prefix, and the flag, true
  // from the calls before, must be turned to false.
  EXPECT_EQ(SspiErrorText(0x1234abcd, &known), "The unknown error was occured: 1234abcd");
  EXPECT_FALSE(known);
  // A status without text takes the caller's fallback.
  try {
    RaiseSspiError(0x1234abcd, -4);
  } catch (const EvqSSPIError& error) {
    // Only the text comes from the fallback -4; the exception still carries the original status.
    EXPECT_EQ(error.ErrorCode(), 0x1234abcd);
    EXPECT_EQ(std::string(error.what()), "AcquireCredentials failed");
  }
}

TEST(SspiProviderTest, ListsItsPackagesAndRefusesForeignHandles) {
  TvqSspi sspi;
  SecurityFunctionTableA* table = sspi.FunctionTable();
  ULONG count = 0;
  SecPkgInfoA* packages = nullptr;
  ASSERT_EQ(table->EnumerateSecurityPackagesA(&count, &packages), SEC_E_OK);
  ASSERT_GE(count, 1u);
  EXPECT_STREQ(packages[0].Name, "Microsoft Unified Security Protocol Provider");
  // The list was allocated by the provider, so it goes back through the same table and not through
  // delete or free.
  table->FreeContextBuffer(packages);

  // Neither this handle nor the next was issued by the provider, which must answer with a status.
  CtxtHandle stale{12345, 0};
  EXPECT_EQ(table->DeleteSecurityContext(&stale), SEC_E_INVALID_HANDLE);
  CredHandle foreign{1, 1};
  EXPECT_EQ(table->FreeCredentialsHandle(&foreign), SEC_E_INVALID_HANDLE);
  CredHandle credential{};
  EXPECT_EQ(
      table->AcquireCredentialsHandleA(nullptr, "No such package", SECPKG_CRED_OUTBOUND, nullptr,
                                       nullptr, nullptr, nullptr, &credential, nullptr),
      SEC_E_SECPKG_NOT_FOUND);
}

TEST(TlsRecordTest, FramingDecidesWholeIncompleteAndInvalid) {
  struct Case {
    // Explicit lengths keep the zero bytes in these strings, and the split literals stop "ab" from
    // being read as part of the hex escape.
    std::string bytes;
    sspi::TvqRecordScan scan;
    // The whole record's size includes the 5-byte header: 5 + 2 = 7. An incomplete one gives the
    // bytes still needed: 5 + 4 - 7 = 2, or 5 - 2 = 3 while the header itself is cut. Length
    // 0x4801 is 18433, one above the 18432 that TLS 1.2 allows. The value is not compared for
    // invalid input.
    size_t sizeOrMissing;
  } cases[] = {
      {std::string("\x16\x03\x01\x00\x02"
                   "ab",
                   7),
       sspi::TvqRecordScan::rsWhole, 7},
      {std::string("\x17\x03\x03\x00\x04"
                   "ab",
                   7),
       sspi::TvqRecordScan::rsIncomplete, 2},
      {std::string("\x16\x03", 2), sspi::TvqRecordScan::rsIncomplete, 3},
      {std::string("\x16\x03\x03\x48\x01", 5), sspi::TvqRecordScan::rsInvalid, 0},
      {std::string("\x16\x02", 2), sspi::TvqRecordScan::rsInvalid, 0},
      {"GET /", sspi::TvqRecordScan::rsInvalid, 0},
  };
  for (const Case& c : cases) {
    sspi::TvqRecordInfo info =
        sspi::ScanRecord(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(info.scan, c.scan) << c.bytes;
    if (c.scan == sspi::TvqRecordScan::rsWhole) {
      EXPECT_EQ(info.size, c.sizeOrMissing);
    } else if (c.scan == sspi::TvqRecordScan::rsIncomplete) {
      EXPECT_EQ(info.missing, c.sizeOrMissing);
    }
  }
}

// A vector with a two-byte length around body.
std::vector<uint8_t> Vector(std::vector<uint8_t> body) {
  // The size is taken before the insertion, so the length does not count its own two bytes: a body
  // of 4 bytes becomes 00 04 and the body.
  body.insert(body.begin(),
              {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
  return body;
}

TEST(TlsKeyShareTest, AsksForACheapGroupOnlyWhereTheClientsSharesAreAllCostly) {
  // Group ids: X25519 0x1d, P-256 0x17, P-384 0x18, X448 0x1e; 0x11ec is unknown here.
  const std::vector<uint8_t> p384Share = {0x00, 0x18, 0x00, 0x02, 0xaa, 0xbb};
  // An entry is the group, a two-byte length and the key bytes; the keys here are dummies, as only
  // the framing and the group matter.
  const std::vector<uint8_t> p256Share = {0x00, 0x17, 0x00, 0x01, 0xaa};
  struct Case {
    const char* name;
    std::vector<uint8_t> supported;
    std::vector<uint8_t> shares;
    // The group to ask the client for, or 0 for no retry. Malformed input also gives 0, such as a
    // share that claims 5 bytes where 1 follows.
    uint16_t retry;
  } cases[] = {
      {"costly share, X25519 supported", Vector({0x00, 0x18, 0x00, 0x1d}), Vector(p384Share), 0x1d},
      {"the server's order, not the client's", Vector({0x00, 0x18, 0x00, 0x17, 0x00, 0x1d}),
       Vector(p384Share), 0x1d},
      {"only P-256 cheap among supported", Vector({0x00, 0x1e, 0x00, 0x17}),
       Vector({0x00, 0x1e, 0x00, 0x00}), 0x17},
      {"no share at all", Vector({0x00, 0x17}), Vector({}), 0x17},
      {"a cheap share stands", Vector({0x00, 0x18, 0x00, 0x17, 0x00, 0x1d}),
       [&] {
         std::vector<uint8_t> both = p384Share;
         // The cheap share comes second, so a check of the first entry alone would wrongly ask for
         // a retry.
         both.insert(both.end(), p256Share.begin(), p256Share.end());
         return Vector(both);
       }(),
       0},
      {"no cheap group supported", Vector({0x00, 0x18, 0x00, 0x19}), Vector(p384Share), 0},
      {"unknown groups only", Vector({0x11, 0xec}), Vector({0x11, 0xec, 0x00, 0x00}), 0},
      {"share runs past its vector", Vector({0x00, 0x1d}), Vector({0x00, 0x18, 0x00, 0x05, 0xaa}),
       0},
      {"share cut in its header", Vector({0x00, 0x1d}), Vector({0x00, 0x18, 0x00}), 0},
      {"supported groups of odd length", Vector({0x00, 0x1d, 0x00}), Vector(p384Share), 0},
      {"vector length wrong", {0x00, 0x04, 0x00, 0x1d}, Vector(p384Share), 0},
      {"empty extensions", {}, {}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sspi::KeyShareRetryGroup(c.supported, c.shares), c.retry) << c.name;
  }
}

}  // namespace
