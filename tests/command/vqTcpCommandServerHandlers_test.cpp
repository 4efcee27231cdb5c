#include "command/vqTcpCommandServerHandlers.h"

#include <gtest/gtest.h>

#include "command/vqTcpCommandServer.h"

namespace {

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest()
      : ref_(new TvqCommandConnection),
        connection_(static_cast<TvqCommandConnection*>(ref_.Get())) {}

  void Feed(TvqProcessDataHandler& handler, const std::string& bytes) {
    handler.Buffer().WriteString(bytes);
  }

  TvqTcpCommandServer server_{nullptr};
  // Must stay declared before connection_, which the constructor fills from it.
  TvqUserConnectionRef ref_;
  TvqCommandConnection* connection_;
  std::vector<std::string> seen_;
};

class CommandHandlerTest : public HandlerTest {
 protected:
  CommandHandlerTest() {
    auto handler = std::make_unique<TvqProcessCommandHandler>(
        &server_,
        [this](TvqCommandConnection*, TvqProcessDataContext& context) {
          // A cast to a reference throws on a context of another type, so a wrong context fails
          // the test instead of being skipped.
          for (auto& params : dynamic_cast<TvqProcessCommandContext&>(context).Commands()) {
            seen_.push_back(params->Command() + "|" + params->Params());
          }
        },
        [](TvqCommandConnection*) { return std::make_unique<TvqTcpCommandParams>(); });
    // Taken before the move, which empties the local pointer; it stays usable while the connection
    // keeps this handler.
    handler_ = handler.get();
    connection_->SetDataHandler(std::move(handler));
  }

  // One read: the bytes arrive, the buffer is parsed and the context processed.
  void Read(const std::string& bytes, int64_t maxDataSize = -1) {
    Feed(*handler_, bytes);
    auto context = handler_->Parse(maxDataSize);
    handler_->Process(*context);
  }

  TvqProcessDataHandler* handler_;
};

TEST_F(CommandHandlerTest, LinesSplitAcrossReadsAreDispatchedOnceComplete) {
  Read("NOOP\r\nNO");
  EXPECT_EQ(seen_, (std::vector<std::string>{"NOOP|"}));
  EXPECT_EQ(handler_->Buffer().DataString(), "NO");
  // The next bytes are written at the position, so it must stand behind the kept "NO" for "OP" to
  // complete the word.
  EXPECT_EQ(handler_->Buffer().Position(), 2);
  Read("OP\r\nuser a\r");
  EXPECT_EQ(seen_, (std::vector<std::string>{"NOOP|", "NOOP|"}));
  // The LF completes "user a\r" from the read before. The line of blanks and the empty one
  // dispatch nothing, and "list  1" loses just its first space, which leaves " 1".
  Read("\n \t \r\n\r\nlist  1\n");
  EXPECT_EQ(seen_, (std::vector<std::string>{"NOOP|", "NOOP|", "USER|a", "LIST| 1"}));
  EXPECT_EQ(handler_->Buffer().Size(), 0);
}

TEST_F(CommandHandlerTest, OverflowDiscardsTheBufferAndRaisesOnce) {
  Read("0123456789", 10);
  // Ten bytes at a limit of 10 still fit; the eleventh, "A", overflows.
  EXPECT_EQ(handler_->Buffer().Size(), 10);
  try {
    Read("A", 10);
    FAIL() << "no error";
  } catch (const EvqMaxDataSizeError& e) {
    EXPECT_EQ(e.ErrorCode(), -350);
    EXPECT_STREQ(e.what(), "Data size limit is exceeded");
  }
  // Buffer and flag are both reset by the time the error arrives, so the same handler can take the
  // next command.
  EXPECT_EQ(handler_->Buffer().Size(), 0);
  EXPECT_FALSE(handler_->Overflow());
  Read("NOOP\r\n", 10);
  EXPECT_EQ(seen_, (std::vector<std::string>{"NOOP|"}));
}

class LineHandlerTest : public HandlerTest {
 protected:
  LineHandlerTest() { Install(); }

  // A fresh handler, as a step installs one, once that step has ended: each case starts
  // with none of the input the handler before it kept.
  void Install() {
    seen_.clear();
    auto handler = std::make_unique<TvqProcessLineHandler>(
        &server_, std::make_unique<TvqTcpCustomCommandInfo>("AUTH"),
        [this](TvqCommandConnection*, TvqProcessDataContext& context) {
          auto& line = dynamic_cast<TvqProcessLineContext&>(context);
          TvqTcpCommandParams params;
          params.InitFromLine(line);
          seen_.push_back(params.Command() + "|" + params.Params() + "|" + params.RawData());
        });
    handler_ = handler.get();
    connection_->SetDataHandler(std::move(handler));
    handler_->Buffer().Clear();
    handler_->SetHoldsInput(false);
  }

  void Read(const std::string& bytes, int64_t maxDataSize = -1) {
    Feed(*handler_, bytes);
    auto context = handler_->Parse(maxDataSize);
    handler_->Process(*context);
  }

  // The step of the last line has run and left this handler installed (it asked for another
  // line): the handler parses what it held, as the server has it do then.
  void StepKeptTheHandler() {
    handler_->SetHoldsInput(false);
    Read("");
  }

  TvqProcessDataHandler* handler_;
};

TEST_F(LineHandlerTest, OneLineInPiecesIsHandedOverAtItsCrLf) {
  Read("dXNl");
  Read("ciBw\r");
  EXPECT_TRUE(seen_.empty());
  Read("\n");
  StepKeptTheHandler();
  Read("\r\n");
  EXPECT_EQ(seen_, (std::vector<std::string>{"AUTH|dXNlciBw|", "AUTH||"}));
}

// The step gets the text up to the first CR LF. What the client sent after it stays in the
// buffer, unparsed however many reads add to it, until the step has run: then it belongs to
// the handler the step left installed.
TEST_F(LineHandlerTest, TheLineEndsAtItsFirstCrLfAndTheRestWaitsForTheStep) {
  const struct {
    const char* name;
    std::vector<std::string> reads;
    int stepsKeepingTheHandler;
    std::vector<std::string> seen;
    std::string held;
  } cases[] = {
      {"answer and commands in one read",
       {"YW5z\r\nSTAT\r\nNOOP\r\n"},
       0,
       {"AUTH|YW5z|"},
       "STAT\r\nNOOP\r\n"},
      {"answer split across reads, then a command",
       {"YW", "5z\r", "\nSTAT\r\n"},
       0,
       {"AUTH|YW5z|"},
       "STAT\r\n"},
      {"empty answer, then a command", {"\r\nSTAT\r\n"}, 0, {"AUTH||"}, "STAT\r\n"},
      {"reads while the step runs", {"a\r\n", "STAT\r\n", "NO"}, 0, {"AUTH|a|"}, "STAT\r\nNO"},
      {"a further line for a step that asks for one",
       {"a\r\nb\r\nSTAT\r\n"},
       1,
       {"AUTH|a|", "AUTH|b|"},
       "STAT\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    for (const std::string& bytes : c.reads) {
      Read(bytes);
    }
    for (int i = 0; i < c.stepsKeepingTheHandler; ++i) {
      StepKeptTheHandler();
    }
    EXPECT_EQ(seen_, c.seen);
    EXPECT_EQ(handler_->Buffer().DataString(), c.held);
    EXPECT_TRUE(handler_->HoldsInput());
    // Held input is no unfinished line: it counts against the runner's marks.
    EXPECT_EQ(handler_->UnfinishedSize(), 0);
  }
}

TEST_F(LineHandlerTest, OverflowDropsBytesUntilTheLineEnd) {
  Read(std::string(20, 'x'), 16);
  // No error yet: it is held back until the line ends.
  EXPECT_TRUE(handler_->Overflow());
  Read(std::string(20, 'y') + "\r", 16);
  // Of the 21 new bytes the last two stay, so that a CR LF split between reads is still recognised
  // when the LF comes.
  EXPECT_EQ(handler_->Buffer().DataString(), "y\r");
  EXPECT_THROW(Read("\n", 16), EvqMaxDataSizeError);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(handler_->Buffer().Size(), 0);
  Read("ok\r\n", 16);
  EXPECT_EQ(seen_, (std::vector<std::string>{"AUTH|ok|"}));
}

// MaxDataSize bounds the line, not the input behind it, which the next handler bounds; an
// overlong line takes what was read with it along, as an overlong command line does.
TEST_F(LineHandlerTest, MaxDataSizeBoundsTheLineAlone) {
  Read("ok\r\nSTAT\r\nNOOP\r\nLIST 1\r\n", 16);
  Read(std::string(20, 'x'), 16);
  EXPECT_EQ(seen_, (std::vector<std::string>{"AUTH|ok|"}));
  EXPECT_FALSE(handler_->Overflow());

  Install();
  EXPECT_THROW(Read(std::string(20, 'z') + "\r\nSTAT\r\n", 16), EvqMaxDataSizeError);
  EXPECT_EQ(handler_->Buffer().Size(), 0);
  EXPECT_FALSE(handler_->HoldsInput());
  Read("ok\r\n", 16);
  EXPECT_EQ(seen_, (std::vector<std::string>{"AUTH|ok|"}));
}

TEST(CommandTable, FindIgnoresCaseAndTakesTheFirst) {
  TvqTcpCommandServer server(nullptr);
  TvqTcpCommandList& table = server.Commands();
  auto* first = table.Add(std::make_unique<TvqTcpCustomCommandInfo>("STAT"));
  // A name that differs only in case is still added, giving a count of 2, but Find stops at the
  // earlier entry.
  table.Add(std::make_unique<TvqTcpCustomCommandInfo>("stat"));
  EXPECT_EQ(first->Server(), &server);
  EXPECT_EQ(table.Find("Stat"), first);
  EXPECT_EQ(table.Find("STA"), nullptr);
  EXPECT_EQ(table.Count(), 2);
}

TEST(CommandServerText, EnsureCrLfAndFormatResponse) {
  EXPECT_EQ(TvqTcpCommandServer::EnsureCrLf(""), "");
  EXPECT_EQ(TvqTcpCommandServer::EnsureCrLf("."), ".\r\n");
  // A text that already ends in LF is left alone, even without a CR.
  EXPECT_EQ(TvqTcpCommandServer::EnsureCrLf(".\n"), ".\n");
  // 5000000000 does not fit in 32 bits, so %d has to take the full 64-bit value.
  EXPECT_EQ(FormatResponse("%d messages (%d octets) %s%%", {3, int64_t{5000000000}, "ok"}),
            "3 messages (5000000000 octets) ok%");
  // A wrong argument type, a missing argument and an unsupported conversion each throw.
  EXPECT_THROW(FormatResponse("%d", {"text"}), EConvertError);
  EXPECT_THROW(FormatResponse("%s %s", {"one"}), EConvertError);
  EXPECT_THROW(FormatResponse("%x", {1}), EConvertError);
}

}  // namespace
