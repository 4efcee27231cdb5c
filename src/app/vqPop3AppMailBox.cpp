#include "app/vqPop3AppMailBox.h"

#include <sys/stat.h>

#include <array>
#include <ctime>
#include <memory>

#include "app/vqPop3AppConfig.h"
#include "pop3/vqMailUtils.h"
#include "pop3/vqPop3FileHandlerFolder.h"
#include "util/vqUtils.h"

namespace {

struct TvqDemoMessage {
  const char* FileName;
  const char* Subject;
  const char* Body;  // lines separated by CR LF
};

const std::array<TvqDemoMessage, 3> kDemoMessages = {{
    {"0001.MSG", "Welcome to Quorelkit",
     "This maildrop was filled with sample messages because it was empty.\r\n"
     "Each message is one *.MSG file in the user's folder under the root folder.\r\n"},
    {"0002.MSG", "Lines that start with a dot",
     "The next line starts with a dot; the server doubles it on the wire:\r\n"
     ".signature\r\n"
     "and the client takes the extra dot away again.\r\n"},
    {"0003.MSG", "Deleting messages",
     "DELE marks a message; the file is removed only when the session ends with QUIT.\r\n"},
}};

// RFC 5322 date of now, in the C locale's English names.
std::string MessageDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  // strftime returns the length without the terminating null, or 0 if the text did not fit, which
  // would give an empty date. The numeric zone from %z makes the local time unambiguous.
  const size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local);
  return std::string(text, length);
}

// A folder made for mail is its user's alone: under the usual umask any local user could list
// the maildrops and read each message's size and time. One that exists is left as it is.
void MakeMailFolder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') {
    folder.pop_back();
  }
  CreateFileFolders(folder);
  ::mkdir(folder.c_str(), 0700);
}

}  // namespace

void PrepareMailBoxFolders(const std::string& rootDir, const std::string& demoUserName) {
  MakeMailFolder(rootDir);
  // Whoever may make a folder in the root chooses the messages of each account that has none,
  // and may rename an account's folder away and put one of theirs in its place.
  CheckAppFolder(rootDir, "mail root");
  MakeMailFolder(EnsureTrailingBackslash(rootDir) + demoUserName);
}

int CreateDemoMessages(const std::string& folder, const std::string& demoUserName) {
  // The real folder only, never one a link under its name leads to: the server serves no
  // maildrop through a link, and the messages would land wherever it points.
  std::shared_ptr<const TvqPop3MailFolder> box;
  try {
    box = TvqPop3MailFolder::Open(folder);
    // One message of any kind is enough to leave the folder alone, so a second call after a
    // successful one writes nothing.
    if (!box || !box->List().empty()) {
      return 0;
    }
  } catch (const EvqPop3MailBoxError&) {
    return 0;
  }
  const std::string date = MessageDate();
  int written = 0;
  for (size_t i = 0; i < kDemoMessages.size(); ++i) {
    const TvqDemoMessage& message = kDemoMessages[i];
    // Each header ends in CR LF, and the empty line before the body ends the headers. The index
    // gives the identifiers demo-1 to demo-3.
    const std::string text =
        "From: Quorelkit <postmaster@localhost>\r\n"
        "To: " +
        demoUserName + " <" + demoUserName +
        "@localhost>\r\n"
        "Subject: " +
        message.Subject +
        "\r\n"
        "Date: " +
        date +
        "\r\n"
        "Message-ID: <demo-" +
        std::to_string(i + 1) +
        "@quorelkit.localhost>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n"
        "\r\n" +
        message.Body;
    // A message that could not be created lowers the count, and the loop goes on with the next.
    written += box->Create(message.FileName, text) ? 1 : 0;
  }
  return written;
}
