"""python3's poplib against quorel-pop3d: every command, then the files on disk."""

import os
import poplib
import signal
import socket
import unittest

import pop3harness
from pop3harness import MESSAGES, Pop3Server

SERVER = pop3harness.server_binary()
NAMES = sorted(MESSAGES)


def message_bytes(lines):
    return b"".join(line + b"\r\n" for line in lines)


class PoplibTest(unittest.TestCase):
    def setUp(self):
        self.server = Pop3Server(SERVER).__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.folder = self.server.maildrop()

    def connect(self):
        client = poplib.POP3("127.0.0.1", self.server.port, timeout=10)
        self.addCleanup(client.close)
        return client

    def test_user_pass_session_reads_every_message_byte_for_byte(self):
        client = self.connect()
        client.user(Pop3Server.USER)
        client.pass_(Pop3Server.PASSWORD)
        sizes = [len(MESSAGES[name]) for name in NAMES]
        self.assertEqual(client.stat(), (3, sum(sizes)))
        _, listing, _ = client.list()
        self.assertEqual(listing, [b"%d %d" % (i + 1, size) for i, size in enumerate(sizes)])
        _, uids, _ = client.uidl()
        self.assertEqual(uids, [b"%d %s:MSG:%d" % (i + 1, name.split(".")[0].encode(), size)
                                for i, (name, size) in enumerate(zip(NAMES, sizes))])
        for number, name in enumerate(NAMES, 1):
            _, lines, octets = client.retr(number)
            self.assertEqual(message_bytes(lines), MESSAGES[name], name)
        _, top, _ = client.top(1, 1)
        self.assertEqual(message_bytes(top), MESSAGES[NAMES[0]].split(b"\r\n\r\n")[0] +
                         b"\r\n\r\nHello,\r\n")
        client.dele(2)
        client.rset()
        client.dele(3)
        with self.assertRaises(poplib.error_proto):
            client.retr(3)
        self.assertTrue(os.path.exists(os.path.join(self.folder, NAMES[2])))
        self.assertTrue(client.quit().startswith(b"+OK"))
        self.assertEqual(pop3harness.message_files(self.folder), NAMES[:2])

    def test_apop_login_and_deletion(self):
        client = self.connect()
        client.apop(Pop3Server.USER, Pop3Server.PASSWORD)
        client.dele(1)
        client.quit()
        self.assertEqual(pop3harness.message_files(self.folder), NAMES[1:])

    def test_apop_still_works_after_a_refused_login(self):
        # The greeting's time stamp stays for the whole connection.
        client = self.connect()
        client.user(Pop3Server.USER)
        with self.assertRaises(poplib.error_proto):
            client.pass_("wrong")
        client.apop(Pop3Server.USER, Pop3Server.PASSWORD)
        client.quit()

    def test_capa_lists_what_is_offered(self):
        capabilities = self.connect().capa()
        self.assertEqual(set(capabilities), {"TOP", "UIDL", "USER", "SASL", "PIPELINING",
                                             "IMPLEMENTATION"})
        # PLAIN only over TLS, and this server runs without it.
        self.assertEqual(capabilities["SASL"], ["NTLM", "CRAM-MD5", "SCRAM-SHA-256"])
        self.assertEqual(capabilities["IMPLEMENTATION"], ["Quorelkit", "POP3", "service"])

    def test_a_session_dropped_without_quit_deletes_nothing(self):
        client = self.connect()
        client.user(Pop3Server.USER)
        client.pass_(Pop3Server.PASSWORD)
        client.dele(1)
        client.sock.shutdown(socket.SHUT_RDWR)
        self.assertTrue(self.server.wait_for_line("Close Connection. Host: 127.0.0.1"))
        self.assertEqual(pop3harness.message_files(self.folder), NAMES)

    def test_the_log_never_shows_a_secret(self):
        client = self.connect()
        client.user(Pop3Server.USER)
        client.pass_(Pop3Server.PASSWORD)
        client.quit()
        other = self.connect()
        other.apop(Pop3Server.USER, Pop3Server.PASSWORD)
        other.quit()
        self.assertTrue(self.server.wait_for_line("Command: APOP alice ***"))
        log = self.server.log()
        self.assertIn("Command: PASS ***", log)
        self.assertIn("Authenticate user: alice", log)
        self.assertFalse([line for line in log if Pop3Server.PASSWORD in line])

    def test_sigint_stops_the_server_cleanly(self):
        self.connect().user(Pop3Server.USER)
        self.assertEqual(self.server.stop(signal.SIGINT), 0)
        self.assertEqual(self.server.log()[-1], "Stop Server")


if __name__ == "__main__":
    unittest.main(verbosity=2)
