#pragma once

// Readies the process for serving many clients, as both operator programs do before they
// start a server: a standard input, output or error that was closed is opened on /dev/null,
// so that no descriptor of the server takes its number; a peer that goes away never ends the
// process with SIGPIPE, and the soft limit of descriptors is raised to the hard one (every
// session holds its socket and, once logged in, its maildrop's folder: the soft limit, often
// 1 024, would refuse a busy site long before its hard limit does).
void PreparePop3Process();
