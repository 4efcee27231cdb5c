"""curl's pop3:// against quorel-pop3d: listing, retrieval, DELE, APOP."""

import os
import subprocess
import unittest

import pop3harness
from pop3harness import MESSAGES, Pop3Server

SERVER = pop3harness.server_binary()
CURL = pop3harness.require_program("curl")
NAMES = sorted(MESSAGES)


class CurlTest(unittest.TestCase):
    def setUp(self):
        self.server = Pop3Server(SERVER).__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.folder = self.server.maildrop()

    def curl(self, path, *options):
        result = subprocess.run(
            [CURL, "--silent", "--show-error", "--max-time", "20",
             "--user", f"{Pop3Server.USER}:{Pop3Server.PASSWORD}", *options,
             f"pop3://127.0.0.1:{self.server.port}/{path}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result.stdout

    def test_lists_the_maildrop(self):
        expected = b"".join(b"%d %d\r\n" % (i + 1, len(MESSAGES[name]))
                            for i, name in enumerate(NAMES))
        self.assertEqual(self.curl(""), expected)

    def test_retrieves_each_message_byte_for_byte(self):
        for number, name in enumerate(NAMES, 1):
            self.assertEqual(self.curl(str(number)), MESSAGES[name], name)

    def test_dele_removes_the_file_at_the_end_of_the_session(self):
        self.curl("2", "--request", "DELE", "--head")
        self.assertEqual(pop3harness.message_files(self.folder), [NAMES[0], NAMES[2]])

    def test_apop_through_the_login_options(self):
        self.assertEqual(self.curl("1", "--login-options", "AUTH=+APOP"), MESSAGES[NAMES[0]])
        self.assertTrue(self.server.wait_for_line("Command: APOP alice ***"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
