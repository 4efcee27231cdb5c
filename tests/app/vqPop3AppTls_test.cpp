#include "app/vqPop3AppTls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <regex>
#include <string>

#include "cert/vqOpensslTool.h"
#include "platform/cryptoapi/vqCryptoKeyContainer.h"
#include "platform/cryptoapi/vqCryptoKeys.h"
#include "support/vqTestSupport.h"

namespace {

// The DER bytes of a supplied certificate.
std::string Der(const TvqCertificate* certificate) {
  // The length has to be passed along, because DER is binary and may hold zero bytes.
  PCCERT_CONTEXT context = certificate->ContextHandle();
  return std::string(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded);
}

std::unique_ptr<TvqCertificate> FromDer(const std::string& der) {
  return std::make_unique<TvqCertificate>(reinterpret_cast<const uint8_t*>(der.data()),
                                          static_cast<int32_t>(der.size()));
}

// While it lives, a file size limit stands in for a full disk: every write past 200 bytes fails.
class FullDisk {
 public:
  FullDisk() {
    ::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    rlimit small = saved_;
    small.rlim_cur = 200;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FullDisk() { EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_), 0); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
};

// The self-signed certificates of a fresh object over a state folder: the server's first
// handshake after a start.
class Pop3AppCertificateTest : public ::testing::Test {
 protected:
  Pop3AppCertificateTest() = default;
  ~Pop3AppCertificateTest() override { cryptoapi::SetKeyContainerFolder(std::string()); }

  // The DER of the certificate a fresh object supplies, after checking that its key is there.
  std::string Supplied(const std::string& folder) {
    cryptoapi::SetKeyContainerFolder(dir_.Path() + "keys");  // nothing loaded yet
    TvqPop3AppCertificate certificate(TvqPop3AppSettings(), folder);
    TvqCertificate* supplied = nullptr;
    TvqCertificateList extra(false);
    certificate.Supply(supplied, extra);
    EXPECT_NE(supplied, nullptr);
    if (!supplied) {
      return std::string();
    }
    // A certificate whose key is lost would otherwise look fine here and fail only in a handshake.
    const cryptoapi::TvqPkey key(cryptoapi::CertificatePrivateKey(supplied->ContextHandle()));
    EXPECT_NE(key, nullptr) << "the certificate's key cannot be used";
    // Returns a copy of the bytes, since the object that supplied the certificate ends with this
    // call.
    return Der(supplied);
  }

  // The message with which a fresh object refuses to supply, without ever waiting on a FIFO.
  std::string Refusal(const std::string& fifo) {
    // Opening a FIFO for reading can block until a writer comes, so the attempt runs on a thread
    // of its own. The async policy matters: a deferred call would start only in get() and never
    // time out.
    std::future<std::string> done = std::async(std::launch::async, [this] {
      try {
        Supplied(state_);
      } catch (const EvqCryptError& e) {
        return e.Message();
      }
      return std::string("supplied");
    });
    // Leaving with the thread still blocked would hang as well, because the future's destructor
    // waits for it.
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // A writer lets a waiting open of the FIFO go.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "waited on " << fifo;
    }
    return done.get();
  }

  TvqTempDir dir_;
  const std::string state_ = dir_.Path() + "state";
  const std::string derFile_ = state_ + "/self-signed.der";
  // Holds the name of the key container, which is also the name of the folder below keys where the
  // private key lies.
  const std::string containerFile_ = state_ + "/self-signed.container";
};

}  // namespace

TEST_F(Pop3AppCertificateTest, AKeptCertificateLeftUnusableIsMadeAgainAndKept) {
  const std::string first = Supplied(state_);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Supplied(state_), first) << "a restart presents the certificate it had";
  // A well-formed certificate from a second state folder, whose key is not the one in the first
  // folder's container.
  const std::string other = Supplied(dir_.Path() + "other");
  const std::string goodDer = ReadFileBytes(derFile_);
  const std::string goodContainer = ReadFileBytes(containerFile_);
  // Every case writes both files, so the damage of one does not carry over into the next, and only
  // one of the two is bad at a time.
  const struct {
    const char* name;
    std::string der;
    std::string container;
  } cases[] = {
      {"cut short", "", goodContainer},
      {"not a certificate", "\x30\x82\x01garbage", goodContainer},
      {"of another key", other, goodContainer},
      {"its container gone", goodDer, "{no-such-container}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(derFile_, c.der);
    WriteFileBytes(containerFile_, c.container);
    const std::string made = Supplied(state_);
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(Supplied(state_), made) << "the new certificate is kept";
    EXPECT_EQ(ReadFileBytes(derFile_), made);
  }
}

// A kept certificate is presented only while the clock lies within its validity: one made
// while the clock was ahead (a VM resumed with a wrong clock, then set right) would be
// refused by every client as not yet valid until the clock caught up with it.
TEST_F(Pop3AppCertificateTest, AKeptCertificateOutsideItsValidityIsMadeAgainWithItsKey) {
  ASSERT_FALSE(Supplied(state_).empty());
  const std::string container = ReadFileBytes(containerFile_);
  const TvqDateTime now = FromDer(ReadFileBytes(derFile_))->NotBeforeTime();
  const struct {
    const char* name;
    double from;
    double to;
  } cases[] = {
      {"expired", -400, -35},
      {"not yet valid", 30, 395},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TvqCertificateStore store(nullptr);
    store.SetKeyName(container);
    store.SetValidFrom(now + c.from);
    store.SetValidTo(now + c.to);
    const std::unique_ptr<TvqCertificate> kept =
        store.CreateSelfSigned("CN=QuorelTester,O=QuorelWorks,E=postmaster@localhost", 0);
    WriteFileBytes(derFile_, Der(kept.get()));

    const std::string made = Supplied(state_);
    ASSERT_FALSE(made.empty());
    EXPECT_TRUE(made != Der(kept.get())) << "the kept certificate is presented";
    const std::unique_ptr<TvqCertificate> renewed = FromDer(made);
    EXPECT_LE(renewed->NotBeforeTime(), now + 1);
    EXPECT_GT(renewed->NotAfterTime(), now + 300);
    EXPECT_EQ(ReadFileBytes(containerFile_), container) << "renewed with its key";
    EXPECT_EQ(Supplied(state_), made) << "the renewed certificate is kept";
  }
}

TEST_F(Pop3AppCertificateTest, StateThatOthersCouldHaveWrittenIsRefusedWithoutWaiting) {
  ASSERT_FALSE(Supplied(state_).empty());
  const std::string der = ReadFileBytes(derFile_);
  for (const std::string& file : {derFile_, containerFile_}) {
    SCOPED_TRACE(file);
    const std::string kept = ReadFileBytes(file);
    // Moved aside and not deleted, so that the same bytes can come back for the steps after the
    // FIFO.
    ASSERT_EQ(::rename(file.c_str(), (file + ".kept").c_str()), 0);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(Refusal(file), "cannot use " + file + ": not a small regular file");
    ASSERT_EQ(::rename((file + ".kept").c_str(), file.c_str()), 0);

    ASSERT_EQ(::chmod(file.c_str(), 0622), 0);
    EXPECT_EQ(Refusal(file),
              "cannot use " + file + ": others may write the file; run: chmod go-w " + file);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(file.c_str(), 65534, static_cast<gid_t>(-1)), 0);
      EXPECT_EQ(Refusal(file), "cannot use " + file + ": the file belongs to another user");
      // The owner has to be root again, or the later calls would be refused for this file.
      ASSERT_EQ(::chown(file.c_str(), 0, static_cast<gid_t>(-1)), 0);
    }
  }
  // The key is the operator's to mend: refused with its file named, never replaced.
  const std::string keyFile =
      dir_.Path() + "keys/" + ReadFileBytes(containerFile_) + "/exchange.pem";
  ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
  EXPECT_NE(Refusal(keyFile).find("key file " + keyFile + " has mode 0644"), std::string::npos);
  ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
  // Whoever may write a folder can replace the files in it, whatever modes the files have, so the
  // folder is judged too.
  ASSERT_EQ(::chmod(state_.c_str(), 0777), 0);
  EXPECT_EQ(Refusal(derFile_),
            "cannot use " + state_ + ": others may write the folder; run: chmod go-w " + state_);
  ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
  // With all modes and owners put back, the same bytes as at the start show that no refusal led to
  // a new certificate.
  EXPECT_EQ(Supplied(state_), der) << "nothing was replaced meanwhile";
}

TEST_F(Pop3AppCertificateTest, AReloadKeepsTheCertificateInUseUnlessTheFilesHoldAGoodNewPair) {
  cryptoapi::SetKeyContainerFolder(dir_.Path() + "keys");
  const std::string& d = dir_.Path();
  for (const std::string name : {"one", "two"}) {
    const std::string steps[] = {
        "ecparam -name prime256v1 -genkey -noout -out " + d + name + ".key",
        "req -x509 -key " + d + name + ".key -subj /CN=" + name + ".example -days 30 -out " + d +
            name + ".pem"};
    for (const std::string& step : steps) {
      const TvqToolResult result = RunOpenssl(step);
      ASSERT_EQ(result.status, 0) << step << "\n" << result.output;
    }
  }
  TvqPop3AppSettings settings;
  settings.CertFile = d + "cert.pem";
  settings.KeyFile = d + "cert.key";
  WriteFileBytes(settings.CertFile, ReadFileBytes(d + "one.pem"));
  WriteFileBytes(settings.KeyFile, ReadFileBytes(d + "one.key"));
  ASSERT_EQ(::chmod(settings.KeyFile.c_str(), 0600), 0);
  TvqPop3AppCertificate certificate(settings, state_);
  auto supplied = [&certificate] {
    TvqCertificate* given = nullptr;
    TvqCertificateList extra(false);
    certificate.Supply(given, extra);
    return given;
  };
  certificate.Load();
  TvqCertificate* first = supplied();
  ASSERT_NE(first, nullptr);
  const std::string firstDer = Der(first);

  // Unchanged files: the same certificate, not one more pair kept for each SIGHUP.
  for (int i = 0; i < 3; ++i) {
    certificate.Load();
    EXPECT_EQ(supplied(), first);
  }
  // Swapped half way, the new certificate with the old key: refused, the old one served.
  WriteFileBytes(settings.CertFile, ReadFileBytes(d + "two.pem"));
  EXPECT_THROW(certificate.Load(), EvqCryptError);
  EXPECT_EQ(supplied(), first);
  EXPECT_EQ(Der(first), firstDer);

  WriteFileBytes(settings.KeyFile, ReadFileBytes(d + "two.key"));
  certificate.Load();
  TvqCertificate* second = supplied();
  EXPECT_NE(Der(second), firstDer);
  // The replaced one stays alive for handshakes that were given it.
  EXPECT_EQ(Der(first), firstDer);
  certificate.Load();
  EXPECT_EQ(supplied(), second);
}

TEST_F(Pop3AppCertificateTest, AFullDiskLeavesNoKeyContainerBehindAndTheNextTryMakesOne) {
  {
    const FullDisk full;
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_THROW(Supplied(state_), EvqCryptError);
    }
  }
  const auto containers = [this] {
    std::error_code error;
    const std::filesystem::directory_iterator entries(dir_.Path() + "keys", error);
    return error ? 0 : std::distance(begin(entries), end(entries));
  };
  EXPECT_EQ(containers(), 0) << "each failed handshake left a key container";
  EXPECT_FALSE(Supplied(state_).empty());
  EXPECT_EQ(containers(), 1);
}

// Renewing an expired certificate with its key fails, and so does making one with a new key:
// both reasons are told.
TEST_F(Pop3AppCertificateTest, ARenewalThatFailsWithTheKeptKeyAndANewOneTellsBothReasons) {
  ASSERT_FALSE(Supplied(state_).empty());
  TvqCertificateStore store(nullptr);
  store.SetKeyName(ReadFileBytes(containerFile_));
  const TvqDateTime now = FromDer(ReadFileBytes(derFile_))->NotBeforeTime();
  store.SetValidFrom(now - 400);
  store.SetValidTo(now - 35);
  WriteFileBytes(derFile_,
                 Der(store.CreateSelfSigned("CN=QuorelTester,E=postmaster@localhost", 0).get()));
  std::string message;
  {
    const FullDisk full;
    try {
      Supplied(state_);
    } catch (const EvqCryptError& e) {
      message = e.Message();
    }
  }
  const std::regex both(
      R"(the self-signed certificate could not be renewed with its key \(cannot write .*self-signed\.der: .+\) nor made with a new one \(.+: File too large\))");
  EXPECT_TRUE(std::regex_match(message, both)) << message;
}

TEST_F(Pop3AppCertificateTest, MakingTheCertificateLeavesAnotherWritersFilesAlone) {
  // Another process making its certificate in the same folder, its new file not yet renamed.
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  for (const std::string& file : {derFile_, containerFile_}) {
    WriteFileBytes(file + ".new", "being written");
  }
  ASSERT_FALSE(Supplied(state_).empty());
  for (const std::string& file : {derFile_, containerFile_}) {
    EXPECT_EQ(ReadFileBytes(file + ".new"), "being written") << file;
  }
}

TEST_F(Pop3AppCertificateTest, AFailedTryIsNotMadeAgainUntilItsPauseHasPassed) {
  cryptoapi::SetKeyContainerFolder(dir_.Path() + "keys");
  TvqPop3AppCertificate certificate(TvqPop3AppSettings(), state_);
  const auto supply = [&certificate]() -> std::string {
    TvqCertificate* supplied = nullptr;
    TvqCertificateList extra(false);
    try {
      certificate.Supply(supplied, extra);
    } catch (const EvqCryptError& e) {
      return "refused: " + e.Message();
    }
    return supplied ? Der(supplied) : std::string("nothing");
  };
  // The state folder cannot be made while a file holds its name.
  WriteFileBytes(state_, "in the way");
  const std::string refusal = supply();
  ASSERT_EQ(refusal.rfind("refused: ", 0), 0u) << refusal;
  ::unlink(state_.c_str());
  EXPECT_EQ(supply(), refusal) << "tried again within the pause";
  certificate.SetRetryPause(std::chrono::seconds(0));
  const std::string made = supply();
  EXPECT_EQ(made.rfind("refused: ", 0), std::string::npos) << made;
  EXPECT_EQ(supply(), made);
}
