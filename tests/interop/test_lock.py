"""Two quorel-pop3d processes on one mailbox root: a maildrop is open in one session at a time
across both, and a process that dies leaves no lock behind."""

import os
import poplib
import shutil
import socket
import tempfile
import unittest

import pop3harness
from pop3harness import Pop3Server

SERVER = pop3harness.server_binary()


class TwoProcessLockTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="quorel-lock-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        root = os.path.join(tmp, "root") + "/"
        self.servers = []
        for _ in range(2):
            server = Pop3Server(SERVER, root=root)
            self.servers.append(server.__enter__())
            self.addCleanup(server.__exit__, None, None, None)
        self.servers[0].maildrop()

    def login(self, server):
        client = poplib.POP3("127.0.0.1", server.port, timeout=10)
        client.user(Pop3Server.USER)
        self.assertTrue(client.pass_(Pop3Server.PASSWORD).startswith(b"+OK 3 messages"))
        return client

    def assert_refused(self, server):
        """A login to the held maildrop is refused and its connection closed after the reply."""
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as conn:
            replies = conn.makefile("rb")
            replies.readline()
            conn.sendall(b"USER %s\r\nPASS %s\r\n" % (Pop3Server.USER.encode(),
                                                     Pop3Server.PASSWORD.encode()))
            self.assertEqual(replies.readline(), b"+OK please send the PASS\r\n")
            self.assertEqual(replies.readline(), b"-ERR maildrop already locked\r\n")
            self.assertEqual(replies.read(), b"")

    def test_a_second_login_is_refused_from_either_process(self):
        for holder, other in ((0, 1), (1, 0)):
            with self.subTest(holder=holder):
                client = self.login(self.servers[holder])
                self.assert_refused(self.servers[other])
                self.assert_refused(self.servers[holder])
                # QUIT lets the maildrop go before its reply.
                client.quit()
        self.login(self.servers[1]).quit()

    def test_a_killed_holder_frees_the_maildrop_at_once(self):
        holder, other = self.servers
        client = self.login(holder)
        client.dele(1)
        self.assert_refused(other)
        holder.process.kill()
        holder.process.wait()
        client.close()
        # Nothing deleted for the killed session, nothing left to clear.
        survivor = self.login(other)
        self.assertEqual(survivor.stat()[0], 3)
        survivor.quit()


if __name__ == "__main__":
    unittest.main()
