#pragma once

#include <string>

// Creates the mailbox root and the demo user's folder in it, as a start of the server does,
// each readable by its owner only (folders above the root as the umask says). A root that
// cannot be opened then, or that others may change (CheckAppFolder), is refused with
// EvqAppSettingsError before anything is made in it; a demo folder that cannot be made is
// not reported, and that maildrop stays empty.
void PrepareMailBoxFolders(const std::string& rootDir, const std::string& demoUserName);

// Puts three sample messages into folder when it holds no message file, so that a first run
// has something to read. Existing files are never replaced, and nothing is written when a
// link stands under the folder's name. Returns the number written.
int CreateDemoMessages(const std::string& folder, const std::string& demoUserName);
