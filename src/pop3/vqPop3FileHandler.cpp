#include "pop3/vqPop3FileHandler.h"

#include <unordered_map>
#include <unordered_set>

#include "util/vqCryptUtils.h"
#include "util/vqUtils.h"

namespace {

// Messages up to this size are read into memory whole rather than streamed from the file.
constexpr int64_t kReadWholeLimit = 64 * 1024;

// Files the operator is told of are named up to this many, then counted.
constexpr size_t kNamedFiles = 5;

// "a, b, c and 4 more": the first of total files by name (at most kNamedFiles), then a count.
std::string NamedFiles(const std::vector<std::string>& first, size_t total) {
  std::string named;
  for (size_t i = 0; i < first.size() && i < kNamedFiles; ++i) {
    named += (i == 0 ? "" : ", ") + first[i];
  }
  if (total > kNamedFiles) {
    named += " and " + std::to_string(total - kNamedFiles) + " more";
  }
  return named;
}

}  // namespace

TvqPop3FileHandler::TvqPop3FileHandler(TvqComponent* owner) : TvqComponent(owner) {}

TvqPop3FileHandler::~TvqPop3FileHandler() {
  SetServer(nullptr);
}

void TvqPop3FileHandler::SetServer(TvqPop3Server* value) {
  if (value == server_) {
    return;
  }
  if (server_) {
    server_->RemoveFreeNotification(this);
    DetachFromServer();
  }
  server_ = value;
  if (server_) {
    server_->FreeNotification(this);
    AttachToServer();
  }
}

std::string TvqPop3FileHandler::MailBoxDir() const {
  TvqMutexLock guard(dirLock_);
  return mailBoxDir_;
}

void TvqPop3FileHandler::SetMailBoxDir(const std::string& value) {
  TvqMutexLock guard(dirLock_);
  mailBoxDir_ = value;
}

std::string TvqPop3FileHandler::GetMailBoxPath(const std::string& userName) {
  return ResolveMailBoxFolder(EnsureTrailingBackslash(MailBoxDir()), userName);
}

std::string TvqPop3FileHandler::MakeMessageUid(const std::string& fileName, int64_t size) {
  std::string uid = fileName;
  for (char& c : uid) {
    if (c == '.') {
      c = ':';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c == ' ') {
      c = '_';
    }
  }
  return uid + ":" + std::to_string(size);
}

std::vector<std::string> TvqPop3FileHandler::MakeMessageUids(
    const std::vector<TvqMailFileEntry>& files) {
  std::vector<std::string> uids;
  std::unordered_map<std::string, int> uses;
  for (const TvqMailFileEntry& file : files) {
    uids.push_back(MakeMessageUid(file.Name, file.Size));
    ++uses[uids.back()];
  }
  // Every file of a clash gets a derived id, so that a file arriving later never takes over
  // the id of one a client has already seen.
  for (size_t i = 0; i < files.size(); ++i) {
    if (!IsValidMessageUid(uids[i]) || uses[uids[i]] > 1) {
      // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + string.
      uids[i] = std::string("h")
                    .append(Md5HexDigest(files[i].Name))
                    .append(":")
                    .append(std::to_string(files[i].Size));
    }
  }
  // Derived ids clash only for names made to collide in MD5; the position settles those.
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < uids.size(); ++i) {
    if (!seen.insert(uids[i]).second) {
      uids[i].append(".").append(std::to_string(i + 1));
      seen.insert(uids[i]);
    }
  }
  return uids;
}

void TvqPop3FileHandler::LoadMailBox(TvqObject*, TvqPop3CommandConnection* connection,
                                     TvqPop3MessageList* mailBox) {
  const std::string path = GetMailBoxPath(connection->UserName());
  mailBox->Clear();
  if (path.empty()) {
    return;
  }
  // Opened once: every later step of the session goes through this descriptor, whatever
  // is put in the folder's place under its name.
  std::shared_ptr<const TvqPop3MailFolder> folder = TvqPop3MailFolder::Open(path);
  // No folder, no lock: the listing is empty, so the session can neither read nor delete
  // anything, and a folder made meanwhile is locked by whichever session lists it first.
  if (!folder) {
    return;
  }
  // Taken before the listing, so that no other process deletes what this one lists.
  mailBox->SetHold(folder->Lock());
  // A close that came while the lock was being taken has found no hold to let go.
  if (connection->State() != psTransaction) {
    mailBox->TakeHold();
    return;
  }
  std::vector<TvqMailFileEntry> files;
  std::vector<std::string> tooLarge;
  for (TvqMailFileEntry& file : folder->List(&tooLarge)) {
    bool canLoad = true;
    DoLoadMessage(connection, path, file.Name, canLoad);
    if (canLoad) {
      files.push_back(std::move(file));
    }
  }
  const std::vector<std::string> uids = MakeMessageUids(files);
  for (size_t i = 0; i < files.size(); ++i) {
    mailBox->Add(std::make_unique<TvqPop3FileMessageItem>(uids[i], folder, std::move(files[i])));
  }
  // A size in a reply is 32 bits: the session goes on without them, and the operator knows.
  if (!tooLarge.empty()) {
    server_->ReportMailBoxNotice(
        connection,
        EvqPop3MailBoxError("message files of " + path + " left out, larger than 2 GiB: " +
                                NamedFiles(tooLarge, tooLarge.size()),
                            0));
  }
}

std::unique_ptr<TvqFileStream> TvqPop3FileHandler::OpenMessageFile(
    TvqPop3CommandConnection* connection, int32_t messageNo) {
  TvqPop3MessageList& mailBox = connection->MailBox();
  if (messageNo < 1 || messageNo > mailBox.Count()) {
    return nullptr;
  }
  const auto* item = dynamic_cast<const TvqPop3FileMessageItem*>(mailBox.Items(messageNo - 1));
  return item ? item->Folder().OpenMessage(item->File()) : nullptr;
}

void TvqPop3FileHandler::RetrieveMessage(TvqObject*, TvqPop3CommandConnection* connection,
                                         int32_t messageNo, TvqStringList* lines, bool& success) {
  lines->Clear();
  success = false;
  try {
    std::unique_ptr<TvqFileStream> file = OpenMessageFile(connection, messageNo);
    if (!file) {
      return;
    }
    std::string text(static_cast<size_t>(file->Size()), '\0');
    file->ReadBuffer(text.data(), text.size());
    // Split without LoadStrings's end at the first NUL: a client that retrieves and then
    // deletes the message must have had all of it.
    TvqStringsUtils(*lines).AppendText(text, false);
    success = true;
  } catch (const Exception&) {
    lines->Clear();
  }
}

void TvqPop3FileHandler::RetrieveMessageStream(TvqObject*, TvqPop3CommandConnection* connection,
                                               int32_t messageNo,
                                               std::unique_ptr<TvqStream>& message, bool& success) {
  message.reset();
  success = false;
  try {
    std::unique_ptr<TvqFileStream> file = OpenMessageFile(connection, messageNo);
    if (!file) {
      return;
    }
    // A short message is read whole at once and its file let go; a long one is held open
    // while it is sent, so that no writer changes it between the size in the reply and the
    // text, and it is read as the client takes it.
    const int64_t size = file->Size();
    if (size <= kReadWholeLimit) {
      auto whole = std::make_unique<TvqMemoryStream>();
      if (size > 0) {
        whole->SetSize(size);
        file->ReadBuffer(whole->Memory(), static_cast<size_t>(size));
      }
      message = std::move(whole);
    } else {
      message = std::move(file);
    }
    success = true;
  } catch (const Exception&) {
    message.reset();
  }
}

void TvqPop3FileHandler::UpdateMailBox(TvqObject*, TvqPop3CommandConnection* connection) {
  TvqPop3MessageList& mailBox = connection->MailBox();
  // Leaving TRANSACTION for good lets the other processes in. The hold is taken out first, so
  // that a close while the files below are deleted finds nothing to let go: the maildrop
  // stays locked until they are gone.
  if (connection->State() == psTransaction) {
    return;
  }
  const std::unique_ptr<TvqPop3MailDropHold> hold = mailBox.TakeHold();
  if (connection->State() != psUpdate) {
    return;
  }
  // The operator is told which files stayed and why.
  size_t stayed = 0;
  std::vector<std::string> named;
  std::string folder;
  for (int i = 0; i < mailBox.Count(); ++i) {
    const auto* item = dynamic_cast<const TvqPop3FileMessageItem*>(mailBox.Items(i));
    std::string why;
    if (item && item->Deleted() && !item->Folder().Remove(item->File(), &why)) {
      // One listing, one folder: its path is taken once.
      if (++stayed == 1) {
        folder = item->Folder().Path();
      }
      if (stayed <= kNamedFiles) {
        named.push_back(item->File().Name + " (" + why + ")");
      }
    }
  }
  // The server marks the update failed when this is raised.
  if (stayed > 0) {
    throw EvqPop3MailBoxError(
        "deleted messages not removed from " + folder + ": " + NamedFiles(named, stayed), 0);
  }
}

void TvqPop3FileHandler::DetachFromServer() {
  server_->OnMailBoxInfo = nullptr;
  server_->OnRetrieve = nullptr;
  server_->OnRetrieveStream = nullptr;
  server_->OnStateChanged = nullptr;
}

void TvqPop3FileHandler::AttachToServer() {
  server_->OnMailBoxInfo = [this](TvqObject* sender, TvqPop3CommandConnection* connection,
                                  TvqPop3MessageList* mailBox) {
    LoadMailBox(sender, connection, mailBox);
  };
  server_->OnRetrieve = [this](TvqObject* sender, TvqPop3CommandConnection* connection,
                               int32_t messageNo, TvqStringList* lines, bool& success) {
    RetrieveMessage(sender, connection, messageNo, lines, success);
  };
  server_->OnRetrieveStream = [this](TvqObject* sender, TvqPop3CommandConnection* connection,
                                     int32_t messageNo, std::unique_ptr<TvqStream>& message,
                                     bool& success) {
    RetrieveMessageStream(sender, connection, messageNo, message, success);
  };
  server_->OnStateChanged = [this](TvqObject* sender, TvqPop3CommandConnection* connection) {
    UpdateMailBox(sender, connection);
  };
}

void TvqPop3FileHandler::DoLoadMessage(TvqPop3CommandConnection* connection,
                                       const std::string& mailBoxPath,
                                       const std::string& messageFile, bool& canLoad) {
  if (OnLoadMessage) {
    OnLoadMessage(this, connection, mailBoxPath, messageFile, canLoad);
  }
}

void TvqPop3FileHandler::Notification(TvqComponent* component, TvqOperation operation) {
  TvqComponent::Notification(component, operation);
  // The server is being destroyed and its own part is already gone: there is nothing left
  // to detach from, only the pointer to forget.
  if (operation == TvqOperation::opRemove && component == server_) {
    server_ = nullptr;
  }
}
