"""fetchmail against quorel-pop3d: a maildrop retrieved and deleted, with USER/PASS, APOP and
AUTH CRAM-MD5."""

import getpass
import os
import subprocess
import sys
import unittest

import pop3harness
from pop3harness import MESSAGES, Pop3Server

SERVER = pop3harness.server_binary()
FETCHMAIL = pop3harness.require_program("fetchmail")


class FetchmailTest(unittest.TestCase):
    def setUp(self):
        self.server = Pop3Server(SERVER).__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.folder = self.server.maildrop()
        self.inbox = os.path.join(self.server.tmp, "inbox")
        os.makedirs(self.inbox)

    def fetch(self, protocol, keep, auth=None):
        config = os.path.join(self.server.tmp, "fetchmailrc")
        # The MDA stores each message as it arrives; "no stripcr" keeps its CR LF line ends,
        # and sslproto '' keeps fetchmail from trying STLS, which this server does not offer.
        mda = os.path.join(self.server.tmp, "mda.py")
        with open(mda, "w") as f:
            f.write(f"import sys, uuid\nwith open({self.inbox!r} + '/' + uuid.uuid4().hex, 'wb') as f:"
                    "\n    f.write(sys.stdin.buffer.read())\n")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"""set no bouncemail
set no syslog
set invisible
poll 127.0.0.1 with proto {protocol}{' auth ' + auth if auth else ''} port {self.server.port} and options no dns timeout 20
  user "{Pop3Server.USER}" there with password "{Pop3Server.PASSWORD}" is "{getpass.getuser()}" here
  options {"keep" if keep else "nokeep"} fetchall no rewrite no stripcr sslproto ''
  mda "{sys.executable} {mda}"
""")
        env = dict(os.environ, FETCHMAILHOME=self.server.tmp)
        result = subprocess.run([FETCHMAIL, "--fetchmailrc", config, "--nodetach", "--silent",
                                 "--pidfile", os.path.join(self.server.tmp, "fetchmail.pid")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stdout.decode())

    def delivered(self):
        messages = []
        for name in os.listdir(self.inbox):
            with open(os.path.join(self.inbox, name), "rb") as f:
                messages.append(f.read())
        return sorted(messages)

    def test_user_pass_retrieval_is_byte_for_byte_and_keeps_the_maildrop(self):
        self.fetch("POP3", keep=True)
        self.assertEqual(self.delivered(), sorted(MESSAGES.values()))
        self.assertEqual(pop3harness.message_files(self.folder), sorted(MESSAGES))

    def test_apop_retrieval_deletes_the_maildrop(self):
        self.fetch("APOP", keep=False)
        self.assertEqual(self.delivered(), sorted(MESSAGES.values()))
        self.assertEqual(pop3harness.message_files(self.folder), [])
        # The log is written in batches a few milliseconds apart.
        self.assertTrue(self.server.wait_for_line("Command: APOP alice ***"))

    def test_cram_md5_retrieval(self):
        self.fetch("POP3", keep=True, auth="cram-md5")
        self.assertEqual(self.delivered(), sorted(MESSAGES.values()))
        self.assertTrue(self.server.wait_for_line("Command: AUTH CRAM-MD5"))
        self.assertTrue(self.server.wait_for_line("Command: AUTH ***"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
