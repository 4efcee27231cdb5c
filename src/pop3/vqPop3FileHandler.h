#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/vqComponent.h"
#include "platform/vqSync.h"
#include "platform/vqThreadAnnotations.h"
#include "pop3/vqMailUtils.h"
#include "pop3/vqPop3FileHandlerFolder.h"
#include "pop3/vqPop3Server.h"

// A message of the file mailbox: its file as listed, in the user folder the session holds
// open (shared by the items of one listing).
class TvqPop3FileMessageItem : public TvqPop3MessageItem {
 public:
  TvqPop3FileMessageItem(std::string uid, std::shared_ptr<const TvqPop3MailFolder> folder,
                         TvqMailFileEntry file)
      : TvqPop3MessageItem(std::move(uid), static_cast<int32_t>(file.Size)),
        folder_(std::move(folder)),
        file_(std::move(file)) {}

  // The full path of the file when it was listed; made when asked for, as a maildrop of a
  // million messages would otherwise keep a million copies of its folder's path.
  std::string FileName() const { return folder_->Path() + file_.Name; }
  const TvqPop3MailFolder& Folder() const { return *folder_; }
  const TvqMailFileEntry& File() const { return file_; }

 private:
  std::shared_ptr<const TvqPop3MailFolder> folder_;
  TvqMailFileEntry file_;
};

// Lets the application leave a file out of a listing (set aCanLoad false).
using TvqPop3LoadMessageEvent = std::function<void(
    TvqObject* sender, TvqPop3CommandConnection* aConnection, const std::string& aMailBoxPath,
    const std::string& aMessageFile, bool& aCanLoad)>;

// Serves a TvqPop3Server's maildrops from the file system: one folder per user under
// MailBoxDir, one "*.MSG" file per message, deleted when its session ends with QUIT. Attaching
// takes the server's OnMailBoxInfo, OnRetrieve, OnRetrieveStream and OnStateChanged; set Server,
// and destroy the handler, while the server is stopped. The handlers run on the server's workers.
class TvqPop3FileHandler : public TvqComponent {
 public:
  explicit TvqPop3FileHandler(TvqComponent* owner);
  ~TvqPop3FileHandler() override;

  TvqPop3Server* Server() const { return server_; }
  // Detaches from the former server and attaches to this one (nullptr: none).
  void SetServer(TvqPop3Server* value);
  // The root folder; may change while the server runs. Any thread.
  std::string MailBoxDir() const;
  void SetMailBoxDir(const std::string& value);

  TvqPop3LoadMessageEvent OnLoadMessage;

  // The user's folder with a trailing "/": the one of that name under MailBoxDir, or of the
  // same name in other letter case. Empty when the name may not name a folder (empty, ".",
  // "..", holding "/" or NUL) or there is no such folder: such a user has an empty maildrop.
  std::string GetMailBoxPath(const std::string& userName);
  // The unique-id of a message file: "." as ":", in upper case, ":" and the size, spaces
  // as "_" (note 1.msg of 120 bytes: NOTE_1:MSG:120).
  static std::string MakeMessageUid(const std::string& fileName, int64_t size);
  // The unique-ids of a listing: MakeMessageUid's where that is a valid unique-id and no other
  // file of the listing has the same; otherwise a stable id derived from the file name's
  // MD5 ("h", 32 lower-case hex digits, ":", size), which MakeMessageUid never yields.
  static std::vector<std::string> MakeMessageUids(const std::vector<TvqMailFileEntry>& files);

  // The server's OnMailBoxInfo: locks the user folder against other processes and hosts
  // (TvqPop3MailDropLock) and lists its message files, holding the folder open for the
  // session. Held elsewhere raises EvqPop3MailDropLocked; a folder that exists and cannot be
  // read or locked raises EvqPop3MailBoxError.
  void LoadMailBox(TvqObject* sender, TvqPop3CommandConnection* connection,
                   TvqPop3MessageList* mailBox);
  // The server's OnRetrieve: the lines of a message file, every byte as it is (a NUL
  // included); success false when it cannot be read.
  void RetrieveMessage(TvqObject* sender, TvqPop3CommandConnection* connection, int32_t messageNo,
                       TvqStringList* lines, bool& success);
  // The server's OnRetrieveStream: the message file opened for reading; success false when
  // it cannot be opened.
  void RetrieveMessageStream(TvqObject* sender, TvqPop3CommandConnection* connection,
                             int32_t messageNo, std::unique_ptr<TvqStream>& message, bool& success);
  // The server's OnStateChanged: in UPDATE, deletes the files of the marked messages and,
  // when one stays, raises EvqPop3MailBoxError naming the files and why; out of TRANSACTION,
  // lets the folder's lock go.
  void UpdateMailBox(TvqObject* sender, TvqPop3CommandConnection* connection);

 protected:
  virtual void DetachFromServer();
  virtual void AttachToServer();
  virtual void DoLoadMessage(TvqPop3CommandConnection* connection, const std::string& mailBoxPath,
                             const std::string& messageFile, bool& canLoad);
  void Notification(TvqComponent* component, TvqOperation operation) override;

 private:
  // The message's file opened for reading while it is still the file listed, else nullptr.
  static std::unique_ptr<TvqFileStream> OpenMessageFile(TvqPop3CommandConnection* connection,
                                                        int32_t messageNo);

  TvqPop3Server* server_ = nullptr;
  mutable TvqMutex dirLock_;
  std::string mailBoxDir_ VQ_GUARDED_BY(dirLock_);
};
