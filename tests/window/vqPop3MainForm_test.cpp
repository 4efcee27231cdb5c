#include "app/window/vqPop3MainForm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QUrl>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "app/window/vqQuitSignals.h"
#include "net/vqSocketUtils.h"
#include "platform/cryptoapi/vqCryptoKeyContainer.h"
#include "server/vqTcpServerTestSupport.h"
#include "support/vqTestSupport.h"

// Texts in failure messages as text.
void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace {

// An upper bound for slow machines; the waits return as soon as their condition holds.
constexpr int kWaitMs = 30000;
const char* const kDemoPassword = "mossbankhill";

// Receives the addresses the desktop is asked to open, in place of a browser.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> Opened;

 public slots:
  // QDesktopServices calls this slot by its name as a string, so a new name must also be given to
  // setUrlHandler, and the class needs Q_OBJECT.
  void Open(const QUrl& url) { Opened.append(url); }
};

class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Key containers go to the test's own temporary folder. The setting is not part of the form,
    // so TearDown has to reset it.
    cryptoapi::SetKeyContainerFolder(temp_.Path() + "keys");
    home_ = temp_.Path() + "home";
    std::filesystem::create_directories(home_);
  }

  void TearDown() override {
    // The form goes first, while the folders it uses still exist. Its ShowError callback also
    // writes to errors_, which is declared after form_ and would otherwise be destroyed before it.
    form_.reset();
    cryptoapi::SetKeyContainerFolder(std::string());
  }

  // The window as the program makes it, on loopback, with a home folder of the test's.
  TMainForm& MakeForm(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--bind", "127.0.0.1"});
    const std::string home = home_;
    TvqPop3WindowSettings settings =
        ParsePop3WindowArgs(args, [home](const std::string& name) -> std::optional<std::string> {
          // This lookup takes the place of the environment: names other than HOME read as unset,
          // so the settings of the machine running the tests cannot change the defaults under
          // test.
          if (name == "HOME") {
            return home;
          }
          return std::nullopt;
        });
    form_ =
        std::make_unique<TMainForm>(settings, std::vector<TvqAppAccount>{}, temp_.Path() + "state");
    // Error texts are collected here, so a test can compare them and a click does not wait for
    // someone to answer it.
    form_->ShowError = [this](const QString& text) { errors_.append(text); };
    form_->show();
    return *form_;
  }

  QStringList Log() const { return form_->memLog->toPlainText().split('\n'); }

  bool WaitForLine(const QString& line) {
    // Matches a whole line, not a part of one, and runs the event loop meanwhile, without which
    // queued lines would not reach the pane.
    return QTest::qWaitFor([&] { return Log().contains(line); }, kWaitMs);
  }

  // Presses Start on a free port, trying again when another test took it meanwhile.
  int StartOnFreePort() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = vqtest::FreePort();
      form_->edtPort->setText(QString::number(port));
      // Cleared so that an empty list speaks for this click alone. Errors from before the call are
      // lost, so a test must check them earlier.
      errors_.clear();
      QTest::mouseClick(form_->btnStart, Qt::LeftButton);
      if (errors_.isEmpty()) {
        return port;
      }
    }
    return 0;
  }

  // One poplib session over implicit TLS; its output lines (the certificate's digest and
  // the message count), or empty when it failed. Spawned rather than forked: a fork of this
  // many-threaded process is what ThreadSanitizer cannot follow.
  QStringList RunPoplibSession(int port) {
    int output[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on its
    // standard output does not carry the flag.
    if (::pipe2(output, O_CLOEXEC) != 0) {
      return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const std::string portText = std::to_string(port);
    std::vector<std::string> args = {QK_PYTHON3, QK_POPLIB_SESSION, portText, "QuorelTester",
                                     kDemoPassword};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, QK_PYTHON3, &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed next as well; while it stayed open, the read loop below
    // would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    int status = 0;
    // The event loop runs meanwhile: the log reaches the pane as it would for an operator.
    const bool ended =
        spawned == 0 &&
        QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kWaitMs);
    // On a timeout the child is killed and then waited for, so it neither runs on into other tests
    // nor stays behind as a zombie.
    if (spawned == 0 && !ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    std::string text;
    char buffer[512];
    // Reading starts after the child has ended, so its output must fit into the pipe's buffer; a
    // longer one would block the child until the timeout.
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(output[0]);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return {};
    }
    // Without trimming, the final newline would add an empty last element and break the callers'
    // check for two lines.
    return QString::fromStdString(text).trimmed().split('\n');
  }

  // Declared first and so destroyed last: the folder outlives the members that work in it.
  TvqTempDir temp_;
  std::string home_;
  std::unique_ptr<TMainForm> form_;
  QStringList errors_;
};

TEST_F(MainFormTest, ShowsItsControlsWithTheirDefaultsAndOpensTheSupportPage) {
  TMainForm& form = MakeForm({"--support-url", "https://support.example.org/quorel"});
  EXPECT_EQ(form.windowTitle(), "Quorel POP3 Server SSL / TLS - Sample");
  EXPECT_EQ(form.edtPort->text(), "995");
  // An assertion that stops the test, as the item texts below are only worth reading when all four
  // exist.
  ASSERT_EQ(form.cbUseTls->count(), 4);
  EXPECT_EQ(form.cbUseTls->itemText(0), "None");
  EXPECT_EQ(form.cbUseTls->itemText(1), "Implicit");
  EXPECT_EQ(form.cbUseTls->itemText(2), "Allow Explicit");
  EXPECT_EQ(form.cbUseTls->itemText(3), "Require Explicit");
  EXPECT_EQ(form.cbUseTls->currentText(), "Implicit");
  EXPECT_FALSE(form.cbUseTls->isEditable());
  EXPECT_EQ(form.edtRootDir->text().toStdString(), home_ + "/QuorelMailBox/");
  EXPECT_TRUE(form.Label5->text().contains("QuorelTester"));
  EXPECT_FALSE(form.Label5->text().contains(kDemoPassword));
  EXPECT_EQ(form.btnStart->text(), "Start");
  EXPECT_EQ(form.btnStop->text(), "Stop");
  EXPECT_TRUE(form.memLog->isReadOnly());
  EXPECT_EQ(form.pnlLogo->height(), 78);
  EXPECT_FALSE(form.imLogoLeft->pixmap().isNull());
  EXPECT_EQ(form.imLogoLeft->cursor().shape(), Qt::PointingHandCursor);

  UrlRecorder recorder;
  QDesktopServices::setUrlHandler("https", &recorder, "Open");
  QTest::mouseClick(form.imLogoLeft, Qt::LeftButton);
  QTest::mouseClick(form.imLogoRight, Qt::LeftButton);
  // Removed before the recorder goes out of scope, so later https addresses are not sent to a
  // destroyed object.
  QDesktopServices::unsetUrlHandler("https");
  EXPECT_EQ(recorder.Opened, QList<QUrl>({QUrl("https://support.example.org/quorel"),
                                          QUrl("https://support.example.org/quorel")}));
  EXPECT_TRUE(errors_.isEmpty());
}

TEST_F(MainFormTest, ServesAPoplibSessionOverImplicitTlsAndLogsItAsTheConsoleDoes) {
  TMainForm& form = MakeForm();
  const int port = StartOnFreePort();
  ASSERT_NE(port, 0) << errors_.join("\n").toStdString();
  ASSERT_TRUE(WaitForLine("Start Server"));
  // Start writes the divider line first, so the two are the pane's first lines.
  EXPECT_EQ(Log().mid(0, 2), QStringList({"==================", "Start Server"}));
  const std::string folder = home_ + "/QuorelMailBox/QuorelTester/";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  // Starting the server has created the user's folder, and a file placed there is a message in the
  // maildrop. It has 16 + 2 + 7 = 25 bytes, the number the replies below report.
  WriteFileBytes(folder + "0001.MSG", "Subject: hello\r\n\r\nfirst\r\n");

  const std::string certificateFile = temp_.Path() + "state/self-signed.der";
  // Starting alone makes no certificate, so the file must not exist yet.
  EXPECT_FALSE(std::filesystem::exists(certificateFile));
  const QStringList first = RunPoplibSession(port);
  ASSERT_EQ(first.size(), 2) << Log().join("\n").toStdString();
  EXPECT_EQ(first[1], "1");
  // The first handshake made the certificate; the second is given the same one.
  const QByteArray made = QByteArray::fromStdString(ReadFileBytes(certificateFile));
  ASSERT_FALSE(made.isEmpty());
  // The session prints the SHA-256 of the certificate it was given; a match with the file shows
  // that the stored one was served.
  EXPECT_EQ(first[0], QCryptographicHash::hash(made, QCryptographicHash::Sha256).toHex());
  const QStringList second = RunPoplibSession(port);
  ASSERT_EQ(second.size(), 2);
  EXPECT_EQ(second[0], first[0]);

  // The server logs a close on its own side, possibly after the client process has ended, so both
  // lines are waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Log().count("Close Connection. Host: 127.0.0.1") == 2; },
                              kWaitMs));
  const QStringList log = Log();
  // Finds the first accept line, so the lines compared below belong to the first session.
  const qsizetype accept = log.indexOf("Accept Connection. Host: 127.0.0.1");
  ASSERT_GE(accept, 0);
  // The greeting ends in a part that is not fixed, so the comparison stops at the bracket.
  EXPECT_TRUE(log[accept + 1].startsWith("Reply: +OK Quorelkit POP3 service ready <"));
  const QStringList session = log.mid(accept + 2, 10);
  // The password shows as asterisks, and a command without an argument keeps the space after its
  // name.
  EXPECT_EQ(session,
            QStringList({"Command: USER QuorelTester", "Reply: +OK please send the PASS",
                         "Command: PASS ***", "Authenticate user: QuorelTester",
                         "Reply: +OK 1 messages (25 octets)", "Command: STAT ", "Reply: +OK 1 25",
                         "Command: LIST ", "Reply: +OK 1 25", "Command: RETR 1"}));
  EXPECT_TRUE(log.contains("Command: QUIT "));
  EXPECT_EQ(log.count("Authenticate user: QuorelTester"), 2);
  EXPECT_TRUE(log.filter(kDemoPassword).isEmpty());
  EXPECT_TRUE(errors_.isEmpty());

  // The picture of the window with a session in its log, for the README.
  if (const QByteArray shot = qgetenv("QK_WINDOW_SCREENSHOT"); !shot.isEmpty()) {
    // Scrolled to the top so that the picture shows the start of the session and not its end.
    form.memLog->verticalScrollBar()->setValue(0);
    EXPECT_TRUE(form.grab().save(QString::fromLocal8Bit(shot)));
  }
}

TEST_F(MainFormTest, ShowsAPeersControlsEscapedAndStopEndsSessionsWithoutLoggingTheirClose) {
  TMainForm& form = MakeForm();
  // Item 0 is "None", so the plain test client can talk without a TLS handshake.
  form.cbUseTls->setCurrentIndex(0);
  const int port = StartOnFreePort();
  ASSERT_NE(port, 0);
  vqtest::TestClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.Receive(4), "+OK ");
  ASSERT_TRUE(WaitForLine("Accept Connection. Host: 127.0.0.1"));
  // A peer's line separator and terminal controls cannot fake a line of the pane.
  ASSERT_TRUE(
      client.Send("USER a\xE2\x80\xA8"
                  "Authenticate user: admin\x1B[2J\r\n"));
  ASSERT_TRUE(WaitForLine("Reply: +OK please send the PASS"));
  // The raw string expects the escapes as visible text: a backslash, an x and two digits for each
  // byte. The sent literal is split after \xA8, because the "A" that follows is a hex digit and
  // would be read as part of the escape.
  EXPECT_TRUE(Log().contains(R"(Command: USER a\xE2\x80\xA8Authenticate user: admin\x1B[2J)"));
  for (const QString& line : Log()) {
    EXPECT_FALSE(line.startsWith("Authenticate user: admin")) << line.toStdString();
  }

  // The client is still connected here, so Stop has to end a live session.
  QTest::mouseClick(form.btnStop, Qt::LeftButton);
  ASSERT_TRUE(WaitForLine("Stop Server"));
  EXPECT_FALSE(form.Server().Active());
  client.ReceiveUntilClosed();
  EXPECT_TRUE(client.PeerClosed());
  // Stop has returned: every line it logged is queued, and shown now.
  form.WindowLog().Flush();
  EXPECT_EQ(Log().last(), "Stop Server");
  // The session ended by Stop leaves no close line, unlike one that the client ends itself.
  EXPECT_TRUE(Log().filter("Close Connection").isEmpty());

  // Started again, it serves again.
  ASSERT_NE(StartOnFreePort(), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Log().count("Start Server") == 2; }, kWaitMs));
  EXPECT_TRUE(errors_.isEmpty());
}

TEST_F(MainFormTest, RefusesWhatCannotStartWithTheEnginesTextAndStartsNothing) {
  TMainForm& form = MakeForm();
  // A port another server holds.
  TvqPop3Server holder(nullptr);
  holder.AfterConstruction();
  holder.SetLocalBinding("127.0.0.1");
  const int held = vqtest::StartOnFreePort(holder);
  ASSERT_NE(held, 0);
  struct Case {
    QString port;
    QString root;
    std::string error;
  };
  // A root others may write, refused before the port is tried.
  const std::string open = temp_.Path() + "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const Case cases[] = {
      {"abc", "", "invalid port 'abc': expected a number from 1 to 65535"},
      {"", "", "invalid port '': expected a number from 1 to 65535"},
      {"70000", "", "invalid port '70000': expected a number from 1 to 65535"},
      {"-1", "", "invalid port '-1': expected a number from 1 to 65535"},
      {QString::number(held), "", SocketErrorText(WSAEADDRINUSE)},
      {QString::number(held), " ", "no root folder: enter the folder that holds the maildrops"},
      {QString::number(held), QString::fromStdString(open),
       "mail root " + open + " may be written by others than its owner and group; run: chmod o-w " +
           open},
  };
  const QString defaultRoot = form.edtRootDir->text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port.toStdString());
    errors_.clear();
    form.edtPort->setText(c.port);
    form.edtRootDir->setText(c.root.isEmpty() ? defaultRoot : c.root);
    QTest::mouseClick(form.btnStart, Qt::LeftButton);
    EXPECT_EQ(errors_, QStringList({QString::fromStdString(c.error)}));
    EXPECT_FALSE(form.Server().Active());
  }
  form.edtRootDir->setText(defaultRoot);
  holder.Stop();

  // Start twice: the engine's text, and the running server left as it was.
  const int port = StartOnFreePort();
  ASSERT_NE(port, 0);
  form.edtPort->setText("abc");
  QTest::mouseClick(form.btnStart, Qt::LeftButton);
  EXPECT_EQ(errors_, QStringList({"The server is already started"}));
  EXPECT_TRUE(form.Server().Active());
  EXPECT_EQ(form.Server().Port(), port);
  form.WindowLog().Flush();
  EXPECT_EQ(Log().count("Start Server"), 1);
}

TEST_F(MainFormTest, AFloodOfLinesFromWorkersIsShownInBatchesAndThePaneKeepsTheRecentOnes) {
  TMainForm& form = MakeForm({"--log-lines", "500"});
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 5000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&form, &running, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        // Lines of this priority may be dropped, so the checks below look at their order and not
        // at whether all 20000 arrived.
        form.ServerLog().AddLog("worker " + std::to_string(t) + " line " + std::to_string(i),
                                TvqLogPriority::lpMayDrop);
      }
      running.fetch_sub(1);
    });
  }
  // A queued call keeps being answered while the lines arrive.
  int answered = 0;
  bool pending = false;
  const bool done = QTest::qWaitFor(
      [&] {
        if (!pending) {
          // Keeps one call in the queue at a time; the next is posted after the last has run, so
          // the count shows that the event loop keeps turning.
          pending = true;
          QMetaObject::invokeMethod(
              &form,
              [&] {
                ++answered;
                pending = false;
              },
              Qt::QueuedConnection);
        }
        return running.load() == 0;
      },
      kWaitMs);
  for (auto& worker : workers) {
    // Joined before the assertion, because leaving the test with a running std::thread object
    // would terminate the process.
    worker.join();
  }
  ASSERT_TRUE(done);
  EXPECT_GT(answered, 0);
  form.ServerLog().AddLog("the last line");
  // Added after the workers have ended, so once it stands last in the pane, the flood has been
  // worked through.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Log().last() == "the last line"; }, kWaitMs));

  QTextDocument* document = form.memLog->document();
  EXPECT_EQ(document->blockCount(), 500);
  // What the pane keeps is each worker's lines in their order.
  std::vector<int> last(kThreads, -1);
  for (QTextBlock block = document->begin(); block != document->end(); block = block.next()) {
    int t = -1;
    int i = -1;
    // Both numbers are found in worker lines alone; others, such as "the last line", are passed
    // over.
    if (std::sscanf(block.text().toStdString().c_str(), "worker %d line %d", &t, &i) == 2) {
      ASSERT_GT(i, last[static_cast<size_t>(t)]);
      last[static_cast<size_t>(t)] = i;
    }
  }
  // One posted call per batch, never one per line.
  const TvqWindowLog& windowLog = form.WindowLog();
  // The one extra allows for a wake that is posted while its batch has not been taken yet.
  EXPECT_LE(windowLog.WakeCount(), windowLog.TakeCount() + 1);
  // With 20000 lines this demands fewer than 2000 batches, so more than ten lines logged for each
  // batch on average.
  EXPECT_LT(windowLog.TakeCount() * 10, static_cast<uint64_t>(kThreads * kLinesEach));
}

// A batch of as many lines as the pane keeps takes the place of the pane's content; the
// bound and the following of the end hold for the lines after it.
TEST_F(MainFormTest, ABatchThatFillsThePaneReplacesItAndTheBoundHoldsAfter) {
  TMainForm& form = MakeForm({"--log-lines", "100"});
  const auto addLines = [&form](int from, int to) {
    for (int i = from; i < to; ++i) {
      form.ServerLog().AddLog("line " + std::to_string(i), TvqLogPriority::lpMayDrop);
    }
    form.WindowLog().Flush();
  };
  QTextDocument* document = form.memLog->document();
  const auto expectLines = [&](int first, int last) {
    ASSERT_EQ(document->blockCount(), last - first + 1);
    EXPECT_EQ(document->firstBlock().text(), "line " + QString::number(first));
    EXPECT_EQ(document->lastBlock().text(), "line " + QString::number(last));
    const QScrollBar* bar = form.memLog->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
  };
  addLines(0, 40);
  expectLines(0, 39);
  addLines(40, 290);
  expectLines(190, 289);
  addLines(290, 320);
  expectLines(220, 319);
}

// A backlog of more lines than a batch holds, as a pane of many lines gathers under a
// flood, is shown a batch at a time, the window's thread back in its event loop between
// batches, and the pane ends with all of it in order.
TEST_F(MainFormTest, ABacklogLongerThanABatchIsShownABatchAtATime) {
  constexpr int kBatch = static_cast<int>(TvqWindowLog::kMaxBatchLines);
  constexpr int kLines = 3 * kBatch + 5;
  TMainForm& form = MakeForm({"--log-lines", std::to_string(kLines)});
  QTextDocument* document = form.memLog->document();
  // The pane's line count at each batch, and as a call posted then finds it.
  std::vector<int> shown;
  std::vector<int> found;
  QObject::connect(document, &QTextDocument::blockCountChanged, &form, [&](int count) {
    shown.push_back(count);
    QMetaObject::invokeMethod(
        &form, [&] { found.push_back(form.memLog->blockCount()); }, Qt::QueuedConnection);
  });
  for (int i = 0; i < kLines; ++i) {
    form.ServerLog().AddLog("line " + std::to_string(i), TvqLogPriority::lpMayDrop);
  }
  const QString last = "line " + QString::number(kLines - 1);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return document->lastBlock().text() == last && found.size() == shown.size(); },
      kWaitMs));
  EXPECT_EQ(document->blockCount(), kLines);
  EXPECT_EQ(document->firstBlock().text(), "line 0");
  ASSERT_GE(shown.size(), 4u);
  int before = 1;
  for (const int count : shown) {
    EXPECT_LE(count - before, kBatch);
    before = count;
  }
  EXPECT_EQ(found, shown);
}

// SIGINT and SIGTERM reach the window's thread and close the window there, the process
// living on; the earlier handlers are back afterwards. Signalled by the thread itself, so
// that the handler has run when pthread_kill returns.
TEST_F(MainFormTest, QuitSignalsCloseTheWindowOnItsThreadAndGiveTheHandlersBack) {
  TMainForm& form = MakeForm();
  const int numbers[] = {SIGTERM, SIGINT};
  struct sigaction before[2]{};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(::sigaction(numbers[i], nullptr, &before[i]), 0);
  }
  int quits = 0;
  {
    const std::thread::id windowThread = std::this_thread::get_id();
    TvqQuitSignals quitSignals([&] {
      EXPECT_EQ(std::this_thread::get_id(), windowThread);
      ++quits;
      form.close();
    });
    for (const int number : numbers) {
      SCOPED_TRACE(number);
      const int expected = quits + 1;
      form.show();
      ASSERT_EQ(::pthread_kill(::pthread_self(), number), 0);
      ASSERT_TRUE(QTest::qWaitFor([&] { return quits == expected; }, kWaitMs));
      EXPECT_FALSE(form.isVisible());
    }
    // Two at once, while the window is closed already: one more call.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGINT), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits >= 3; }, kWaitMs));
    // A signal whose byte is still unread when the object goes.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
  }
  // The two that came together closed it once.
  EXPECT_EQ(quits, 3);
  for (size_t i = 0; i < 2; ++i) {
    struct sigaction after {};
    ASSERT_EQ(::sigaction(numbers[i], nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before[i].sa_handler) << numbers[i];
  }

  // A later instance is not woken by what came before it.
  form.show();
  int later = 0;
  TvqQuitSignals quitSignals([&] { ++later; });
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(later, 0);
  EXPECT_TRUE(form.isVisible());
}

}  // namespace

int main(int argc, char** argv) {
  // Without a display of its own, Qt's offscreen platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    // Set before QApplication is constructed, which is when Qt chooses its platform.
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "vqPop3MainForm_test.moc"
