#include "command/vqTcpCommandServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/vqUtils.h"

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

// A server and a recording connection, for the cases of text replies alone.
class MultiLineTextTest : public ::testing::Test {
 protected:
  MultiLineTextTest()
      : ref_(new RecordingConnection), connection_(static_cast<RecordingConnection*>(ref_.Get())) {}

  TvqTcpCommandServer server_{nullptr};
  TvqUserConnectionRef ref_;
  RecordingConnection* connection_;
};

// Every case runs for a reply of lines and for a reply of text read from a stream.
enum class Source { kLines, kText };

std::unique_ptr<TvqStream> TextOf(const std::string& text) {
  auto stream = std::make_unique<TvqMemoryStream>();
  stream->WriteString(text);
  stream->SetPosition(0);
  return stream;
}

class MultiLineTest : public ::testing::TestWithParam<Source> {
 protected:
  MultiLineTest()
      : ref_(new RecordingConnection), connection_(static_cast<RecordingConnection*>(ref_.Get())) {
    server_.SetBatchSize(16);
    server_.OnSendMultipleLines = [this](TvqObject*, TvqCommandConnection*) { ++completions_; };
  }

  void Send(std::initializer_list<std::string> lines, int32_t count = 0,
            const std::string& terminator = ".") {
    if (GetParam() == Source::kLines) {
      server_.SendMultipleLines(connection_, std::make_unique<TvqStringList>(lines), count,
                                terminator);
      return;
    }
    std::string text;
    for (const std::string& line : lines) {
      text += line + "\r\n";
    }
    server_.SendMultipleLines(connection_, TextOf(text), count, terminator);
  }

  TvqTcpCommandServer server_{nullptr};
  TvqUserConnectionRef ref_;
  RecordingConnection* connection_;
  int completions_ = 0;
};

TEST_P(MultiLineTest, DotStuffsOnlyWithTheDotTerminator) {
  Send({".hidden", "", "..x", "plain"});
  EXPECT_EQ(connection_->Sent(), "..hidden\r\n\r\n...x\r\nplain\r\n.\r\n");
  connection_->batches.clear();
  Send({".hidden"}, 0, "END");
  EXPECT_EQ(connection_->Sent(), ".hidden\r\nEND\r\n");
  connection_->batches.clear();
  Send({"a"}, 0, "");
  EXPECT_EQ(connection_->Sent(), "a\r\n");
}

TEST_P(MultiLineTest, CountSelectsTheLines) {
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

TEST_P(MultiLineTest, BatchesStayNearBatchSizeAndKeepLongLines) {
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

TEST_P(MultiLineTest, FullSocketSuspendsUntilTheNextWriteNotification) {
  connection_->full = true;
  Send({"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"});
  ASSERT_EQ(connection_->batches.size(), 1u);
  EXPECT_TRUE(connection_->ReplyPending());

  // Each write notification moves one more batch while the socket stays full.
  server_.ContinueSendLines(connection_);
  EXPECT_EQ(connection_->batches.size(), 2u);
  connection_->full = false;
  server_.ContinueSendLines(connection_);
  EXPECT_EQ(connection_->Sent(), "aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\r\n.\r\n");
  EXPECT_FALSE(connection_->ReplyPending());
  EXPECT_TRUE(connection_->LinesCompleted());

  // Completion is told at the next ContinueSendLines, once.
  EXPECT_EQ(completions_, 0);
  server_.ContinueSendLines(connection_);
  server_.ContinueSendLines(connection_);
  EXPECT_EQ(completions_, 1);
  EXPECT_EQ(connection_->Sent(), "aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\r\n.\r\n");
}

TEST_P(MultiLineTest, NewReplyDropsTheCompletionOfTheEarlierOne) {
  Send({"a"});
  Send({"b"});
  server_.ContinueSendLines(connection_);
  EXPECT_EQ(completions_, 1);
}

TEST_P(MultiLineTest, PiecesAreConvertedUnderTheResponseCharSet) {
  server_.SetCharSet("koi8-r");
  Send({"\xE0"}, 0, "");
  EXPECT_EQ(connection_->Sent(), "\xC1\r\n");
}

TEST_P(MultiLineTest, FailedStartFreesTheReply) {
  class FailingConnection : public TvqCommandConnection {
    bool WriteData(TvqStream*) override { throw EvqSocketError("broken", 10054); }
  };
  TvqUserConnectionRef ref(new FailingConnection);
  auto* failing = static_cast<TvqCommandConnection*>(ref.Get());
  if (GetParam() == Source::kLines) {
    EXPECT_THROW(server_.SendMultipleLines(
                     failing, std::make_unique<TvqStringList>(TvqStringList{"a"}), 0, "."),
                 EvqSocketError);
  } else {
    EXPECT_THROW(server_.SendMultipleLines(failing, TextOf("a\r\n"), 0, "."), EvqSocketError);
  }
  EXPECT_FALSE(failing->ReplyPending());
}

INSTANTIATE_TEST_SUITE_P(LinesAndText, MultiLineTest,
                         ::testing::Values(Source::kLines, Source::kText),
                         [](const ::testing::TestParamInfo<Source>& param) {
                           return param.param == Source::kLines ? "Lines" : "Text";
                         });

TEST_F(MultiLineTextTest, TextIsSplitAsLoadedLinesAndKeepsItsNuls) {
  server_.SendMultipleLines(connection_, TextOf(std::string("a\nb\r\r\n.c\rd\0kept\r\n", 17)), 0,
                            ".");
  EXPECT_EQ(connection_->Sent(), std::string("a\r\nb\r\n\r\n..c\r\nd\0kept\r\n.\r\n", 24));
}

// What a text reply sends, from the whole-text split: the first count lines (0: all), a dot
// stuffed before each that starts with one, CR LF after each, then the terminator.
std::string DotStuffedReply(const std::string& text, int32_t count) {
  TvqStringList lines;
  TvqStringsUtils(lines).AppendText(text, false);
  std::string sent;
  for (int32_t i = 0; i < lines.Count() && (count == 0 || i < count); ++i) {
    sent += (lines[i].empty() || lines[i].front() != '.' ? "" : ".") + lines[i] + "\r\n";
  }
  return sent + ".\r\n";
}

TEST_F(MultiLineTextTest, LinesLongerThanTheReadBoundGoOutAsTheyWouldWhole) {
  // Bound 8: the reader passes longer lines in pieces, and the bytes sent must not show it.
  constexpr size_t kBound = 8;
  const std::string a(kBound - 1, 'a');
  const std::string b(kBound, 'b');
  const struct {
    std::string text;
    int32_t count;
  } cases[] = {
      {a + "\r\n" + b + "\r\n" + b + "c\r\n", 0},
      {std::string(3 * kBound + 2, 'x') + "\r\nshort\r\n", 0},
      // Only a line's first byte is stuffed, not that of a piece after the first.
      {"." + b + b + "\r\n" + b + ".c\r\n" + b + b + ".\r\n", 0},
      // A CR at a piece's end: the first half of CR LF, a lone CR, the last byte.
      {a + "\r\n" + a + "\r.x\r\n" + a + "\r", 0},
      {a + "\n" + b + "\n" + b + "\r" + b + "\r\n", 0},
      // A long last line without a break.
      {"first\r\n" + b + b + "end", 0},
      // A line sent in pieces counts once.
      {b + b + b + "\r\n." + b + b + "\r\nthird\r\n", 2},
      {b + b + b + "\r\n." + b + b + "\r\nthird\r\n", 1},
  };
  for (int32_t batchSize : {4, 16, 65536}) {
    server_.SetBatchSize(batchSize);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << batchSize << " " << testing::PrintToString(c.text));
      connection_->batches.clear();
      server_.SendMultipleLines(connection_, TextOf(c.text), c.count, ".", kBound);
      EXPECT_EQ(connection_->Sent(), DotStuffedReply(c.text, c.count));
      EXPECT_FALSE(connection_->ReplyPending());
      // A batch a long line has filled leaves before more is added: at most a piece, its
      // stuffed dot and CR LF, and the terminator join a batch short of its size.
      for (const std::string& batch : connection_->batches) {
        EXPECT_LE(batch.size(), static_cast<size_t>(batchSize) + kBound + 6);
      }
    }
  }
}

TEST_F(MultiLineTextTest, ReadErrorEndsTheReplyWithAnErrorTheEngineClosesFor) {
  // A stream that fails at one of its reads of 4 bytes, as a disk error would, or as an
  // application's stream may with an error of the standard library. The error that leaves is
  // of the engine's own type, the only one it closes a connection for when it comes with a
  // write notification, and the reply is dropped.
  class BrokenStream : public TvqMemoryStream {
   public:
    BrokenStream(int failingRead, bool standardError)
        : failingRead_(failingRead), standardError_(standardError) {}
    size_t Read(void* buffer, size_t count) override {
      if (reads_++ == failingRead_) {
        if (standardError_) {
          throw std::runtime_error("device gone");
        }
        throw EStreamError("Stream read error");
      }
      return TvqMemoryStream::Read(buffer, std::min<size_t>(count, 4));
    }

   private:
    int reads_ = 0;
    int failingRead_;
    bool standardError_;
  };
  // A line a batch, and a socket that takes one batch at a time: the first two lines are read
  // while the reply starts, the third at the next write notification.
  server_.SetBatchSize(8);
  connection_->full = true;
  const struct {
    int failingRead;
    std::string sent;
  } cases[] = {{1, ""}, {5, "line one\r\n"}};
  for (const auto& c : cases) {
    for (bool standardError : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.failingRead << (standardError ? " standard" : ""));
      connection_->batches.clear();
      auto broken = std::make_unique<BrokenStream>(c.failingRead, standardError);
      broken->WriteString("line one\r\nline two\r\nline three\r\n");
      broken->SetPosition(0);
      EXPECT_THROW(
          {
            server_.SendMultipleLines(connection_, std::move(broken), 0, ".");
            server_.ContinueSendLines(connection_);
          },
          Exception);
      EXPECT_FALSE(connection_->ReplyPending());
      EXPECT_EQ(connection_->Sent(), c.sent);
    }
  }
}

}  // namespace
