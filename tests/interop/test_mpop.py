"""mpop against quorel-pop3d: a maildrop retrieved and deleted, with USER/PASS and APOP."""

import os
import subprocess
import unittest

import pop3harness
from pop3harness import MESSAGES, Pop3Server

SERVER = pop3harness.server_binary()
MPOP = pop3harness.require_program("mpop")


class MpopTest(unittest.TestCase):
    def setUp(self):
        self.server = Pop3Server(SERVER).__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.folder = self.server.maildrop()
        self.maildir = os.path.join(self.server.tmp, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub))

    def fetch(self, auth, keep):
        config = os.path.join(self.server.tmp, "mpoprc")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"""account default
host 127.0.0.1
port {self.server.port}
user {Pop3Server.USER}
password {Pop3Server.PASSWORD}
auth {auth}
tls off
received_header off
uidls_file {self.server.tmp}/uidls
only_new off
keep {"on" if keep else "off"}
delivery maildir {self.maildir}
timeout 20
""")
        result = subprocess.run([MPOP, "--file", config, "--quiet"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stdout.decode())

    def delivered(self):
        folder = os.path.join(self.maildir, "new")
        messages = []
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                messages.append(f.read())
        return sorted(messages)

    def test_user_pass_retrieval_keeps_the_maildrop(self):
        self.fetch("user", keep=True)
        # A maildir holds messages with the local line end, LF.
        self.assertEqual(self.delivered(),
                         sorted(pop3harness.crlf_to_lf(m) for m in MESSAGES.values()))
        self.assertEqual(pop3harness.message_files(self.folder), sorted(MESSAGES))

    def test_apop_retrieval_deletes_the_maildrop(self):
        self.fetch("apop", keep=False)
        self.assertEqual(len(self.delivered()), len(MESSAGES))
        self.assertEqual(pop3harness.message_files(self.folder), [])
        # The log is written in batches a few milliseconds apart.
        self.assertTrue(self.server.wait_for_line("Command: APOP alice ***"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
