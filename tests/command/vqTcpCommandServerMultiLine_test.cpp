#include "command/vqTcpCommandServer.h"

#include <gtest/gtest.h>

namespace {

// A connection without a socket: it keeps every batch handed to it and reports the socket
// full while Full is set (as the real one does, the bytes are kept for later).
class RecordingConnection : public TvqCommandConnection {
 public:
  bool WriteData(TvqStream* data) override {
    std::string bytes(static_cast<size_t>(data->Remaining()), '\0');
    data->ReadBuffer(bytes.data(), bytes.size());
    batches.push_back(bytes);
    return !full;
  }
  std::string Sent() const {
    std::string all;
    for (const std::string& b : batches) {
      all += b;
    }
    return all;
  }

  std::vector<std::string> batches;
  bool full = false;
};

class MultiLineTest : public ::testing::Test {
 protected:
  MultiLineTest()
      : ref_(new RecordingConnection), connection_(static_cast<RecordingConnection*>(ref_.Get())) {
    server_.SetBatchSize(16);
    server_.OnSendMultipleLines = [this](TvqObject*, TvqCommandConnection*) { ++completions_; };
  }

  void Send(std::initializer_list<std::string> lines, int32_t count = 0,
            const std::string& terminator = ".") {
    server_.SendMultipleLines(connection_, std::make_unique<TvqStringList>(lines), count,
                              terminator);
  }

  TvqTcpCommandServer server_{nullptr};
  TvqUserConnectionRef ref_;
  RecordingConnection* connection_;
  int completions_ = 0;
};

TEST_F(MultiLineTest, DotStuffsOnlyWithTheDotTerminator) {
  Send({".hidden", "", "..x", "plain"});
  EXPECT_EQ(connection_->Sent(), "..hidden\r\n\r\n...x\r\nplain\r\n.\r\n");
  connection_->batches.clear();
  Send({".hidden"}, 0, "END");
  EXPECT_EQ(connection_->Sent(), ".hidden\r\nEND\r\n");
  connection_->batches.clear();
  Send({"a"}, 0, "");
  EXPECT_EQ(connection_->Sent(), "a\r\n");
}

TEST_F(MultiLineTest, CountSelectsTheLines) {
  const struct {
    int32_t count;
    std::string sent;
  } cases[] = {{0, "a\r\nb\r\nc\r\n.\r\n"},
               {2, "a\r\nb\r\n.\r\n"},
               {9, "a\r\nb\r\nc\r\n.\r\n"},
               {-1, ".\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    connection_->batches.clear();
    Send({"a", "b", "c"}, c.count);
    EXPECT_EQ(connection_->Sent(), c.sent);
  }
}

TEST_F(MultiLineTest, BatchesStayNearBatchSizeAndKeepLongLines) {
  const std::string exact(16, 'x');
  const std::string longer(40, 'y');
  Send({"1234", "5678", exact, "ab", longer, "cd"});
  EXPECT_EQ(connection_->Sent(),
            "1234\r\n5678\r\n" + exact + "\r\nab\r\n" + longer + "\r\ncd\r\n.\r\n");
  // The batch before the 16-character line is written first; the long line joins the batch
  // it meets and the next line starts a new one.
  EXPECT_EQ(connection_->batches,
            (std::vector<std::string>{"1234\r\n5678\r\n", exact + "\r\n",
                                      "ab\r\n" + longer + "\r\n", "cd\r\n", ".\r\n"}));
}

TEST_F(MultiLineTest, FullSocketSuspendsUntilTheNextWriteNotification) {
  connection_->full = true;
  Send({"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"});
  ASSERT_EQ(connection_->batches.size(), 1u);
  EXPECT_NE(connection_->PendingLines(), nullptr);

  // Each write notification moves one more batch while the socket stays full.
  server_.ContinueSendLines(connection_);
  EXPECT_EQ(connection_->batches.size(), 2u);
  connection_->full = false;
  server_.ContinueSendLines(connection_);
  EXPECT_EQ(connection_->Sent(), "aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\r\n.\r\n");
  EXPECT_EQ(connection_->PendingLines(), nullptr);
  EXPECT_TRUE(connection_->LinesCompleted());

  // Completion is told at the next ContinueSendLines, once.
  EXPECT_EQ(completions_, 0);
  server_.ContinueSendLines(connection_);
  server_.ContinueSendLines(connection_);
  EXPECT_EQ(completions_, 1);
  EXPECT_EQ(connection_->Sent(), "aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\r\n.\r\n");
}

TEST_F(MultiLineTest, NewReplyDropsTheCompletionOfTheEarlierOne) {
  Send({"a"});
  Send({"b"});
  server_.ContinueSendLines(connection_);
  EXPECT_EQ(completions_, 1);
}

TEST_F(MultiLineTest, PiecesAreConvertedUnderTheResponseCharSet) {
  server_.SetCharSet("koi8-r");
  Send({"\xE0"}, 0, "");
  EXPECT_EQ(connection_->Sent(), "\xC1\r\n");
}

TEST_F(MultiLineTest, FailedStartFreesTheLines) {
  class FailingConnection : public TvqCommandConnection {
    bool WriteData(TvqStream*) override { throw EvqSocketError("broken", 10054); }
  };
  TvqUserConnectionRef ref(new FailingConnection);
  auto* failing = static_cast<TvqCommandConnection*>(ref.Get());
  EXPECT_THROW(server_.SendMultipleLines(
                   failing, std::make_unique<TvqStringList>(TvqStringList{"a"}), 0, "."),
               EvqSocketError);
  EXPECT_EQ(failing->PendingLines(), nullptr);
}

}  // namespace
