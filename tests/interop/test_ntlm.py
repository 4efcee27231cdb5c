"""AUTH NTLM against quorel-pop3d over plain TCP: curl, and python3-ntlm-auth's client carried
over our own POP3 connection, log in with NTLMv2 and reach their own maildrop; a wrong
password is refused. fetchmail and mpop (through GNU SASL) offer NTLM but send only NTLMv1
responses, which the server refuses: their logins must fail cleanly and touch nothing."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import pop3harness
from pop3harness import MESSAGES, Pop3Server

SERVER = pop3harness.server_binary()
NAMES = sorted(MESSAGES)
REFUSED = "-ERR incorrect password or account name"
BOB_PASSWORD = "bob-Marsh4"
BOB_MESSAGES = {"0001.MSG": b"Subject: for bob\r\n\r\nonly bob reads this\r\n"}

# The client of python3-ntlm-auth: prints its NEGOTIATE, reads the CHALLENGE and prints its
# AUTHENTICATE, as Base64 lines. MD4 comes from OpenSSL's legacy provider.
NTLM_CLIENT = """
import base64, sys
try:
    from ntlm_auth.ntlm import NtlmContext
except ImportError:
    sys.exit(77)
context = NtlmContext(sys.argv[1], sys.argv[2], domain='', workstation='CLIENT',
                      ntlm_compatibility=3)
print(base64.b64encode(context.step()).decode(), flush=True)
print(base64.b64encode(context.step(base64.b64decode(sys.stdin.readline()))).decode(),
      flush=True)
"""
# Debian's python3-ntlm-auth is installed for the system's own Python.
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
LEGACY_OPENSSL = ("openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
                  "default = on\nlegacy = on\n[on]\nactivate = 1\n")


def client(name):
    path = shutil.which(name)
    if path is None:
        raise unittest.SkipTest(f"{name} is not installed (scripts/bootstrap installs it)")
    return path


class NtlmTest(unittest.TestCase):
    def setUp(self):
        server = Pop3Server(SERVER, ["--sasl", "ntlm"])
        with open(server.accounts, "a") as f:
            f.write(f"bob:{BOB_PASSWORD}:Bob:bob@example.org\n")
        self.server = server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.folder = self.server.maildrop()
        self.bob_folder = self.server.maildrop("bob", BOB_MESSAGES)

    def assertLogClean(self, *secrets):
        """No log line carries a secret; every continuation line of the exchanges is masked."""
        for line in self.server.log():
            for secret in secrets:
                self.assertNotIn(secret, line)
            if line.startswith("Command: AUTH "):
                self.assertIn(line, ("Command: AUTH NTLM", "Command: AUTH ***"))

    def curl(self, user, password):
        return subprocess.run(
            [client("curl"), "--silent", "--show-error", "--max-time", "20",
             "--user", f"{user}:{password}", "--login-options", "AUTH=NTLM",
             f"pop3://127.0.0.1:{self.server.port}/1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)

    def test_curl(self):
        for user, password, message in ((Pop3Server.USER, Pop3Server.PASSWORD,
                                         MESSAGES[NAMES[0]]),
                                        ("bob", BOB_PASSWORD, BOB_MESSAGES["0001.MSG"])):
            with self.subTest(user=user):
                result = self.curl(user, password)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout, message)
        result = self.curl(Pop3Server.USER, "wrong-password")
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(self.server.wait_for_line("Reply: " + REFUSED))
        self.assertLogClean(Pop3Server.PASSWORD, BOB_PASSWORD)

    def ntlm_auth_login(self, user, password):
        """AUTH NTLM by python3-ntlm-auth's client; the server's last reply and its answer to
        STAT."""
        with tempfile.NamedTemporaryFile("w", suffix=".cnf") as config:
            config.write(LEGACY_OPENSSL)
            config.flush()
            ntlm = subprocess.Popen([SYSTEM_PYTHON, "-c", NTLM_CLIENT, user, password],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    env=dict(os.environ, OPENSSL_CONF=config.name))
            try:
                negotiate = ntlm.stdout.readline().strip()
                if not negotiate and ntlm.wait(20) == pop3harness.SKIP:
                    raise unittest.SkipTest("python3-ntlm-auth is not installed "
                                            "(scripts/bootstrap installs it)")
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
                    pop = s.makefile("rwb", buffering=0)
                    pop.readline()
                    pop.write(b"AUTH NTLM\r\n")
                    self.assertEqual(pop.readline(), b"+ OK\r\n")
                    pop.write(negotiate + b"\r\n")
                    challenge = pop.readline().rstrip(b"\r\n")
                    self.assertTrue(challenge.startswith(b"+ "), challenge)
                    ntlm.stdin.write(challenge[2:] + b"\n")
                    ntlm.stdin.flush()
                    pop.write(ntlm.stdout.readline().strip() + b"\r\n")
                    reply = pop.readline().rstrip(b"\r\n").decode()
                    pop.write(b"STAT\r\n")
                    return reply, pop.readline().rstrip(b"\r\n").decode()
            finally:
                ntlm.kill()
                ntlm.communicate()

    def test_ntlm_auth(self):
        size = sum(len(m) for m in MESSAGES.values())
        bob_size = sum(len(m) for m in BOB_MESSAGES.values())
        for user, password, count, octets in (
                (Pop3Server.USER, Pop3Server.PASSWORD, len(MESSAGES), size),
                ("BOB", BOB_PASSWORD, len(BOB_MESSAGES), bob_size)):
            with self.subTest(user=user):
                reply, stat = self.ntlm_auth_login(user, password)
                self.assertEqual(reply, f"+OK {count} messages ({octets} octets)")
                self.assertEqual(stat, f"+OK {count} {octets}")
        reply, stat = self.ntlm_auth_login(Pop3Server.USER, "wrong-password")
        self.assertEqual(reply, REFUSED)
        self.assertEqual(stat, "-ERR that command is valid only in the TRANSACTION state!")
        self.assertLogClean(Pop3Server.PASSWORD, BOB_PASSWORD)

    def test_fetchmail_ntlmv1_is_refused(self):
        fetchmail = client("fetchmail")
        config = os.path.join(self.server.tmp, "fetchmailrc")
        inbox = os.path.join(self.server.tmp, "inbox")
        os.makedirs(inbox)
        mda = os.path.join(self.server.tmp, "mda.py")
        with open(mda, "w") as f:
            f.write(f"import sys\nwith open({inbox!r} + '/m', 'ab') as f:\n"
                    "    f.write(sys.stdin.buffer.read())\n")
        # sslproto '' keeps fetchmail from trying STLS, which this server does not offer yet.
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"""set no bouncemail
set no syslog
set invisible
poll 127.0.0.1 with proto POP3 auth ntlm port {self.server.port} and options no dns timeout 20
  user "{Pop3Server.USER}" there with password "{Pop3Server.PASSWORD}" is "nobody" here
  options nokeep fetchall sslproto ''
  mda "{sys.executable} {mda}"
""")
        result = subprocess.run([fetchmail, "--fetchmailrc", config, "--nodetach", "--silent",
                                 "--pidfile", os.path.join(self.server.tmp, "fetchmail.pid")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=dict(os.environ, FETCHMAILHOME=self.server.tmp), timeout=60,
                                check=False)
        # 3: authentication failed.
        self.assertEqual(result.returncode, 3, result.stdout.decode())
        self.assertTrue(self.server.wait_for_line("Reply: " + REFUSED))
        self.assertEqual(os.listdir(inbox), [])
        self.assertEqual(pop3harness.message_files(self.folder), sorted(MESSAGES))
        self.assertLogClean(Pop3Server.PASSWORD)

    def test_mpop_ntlmv1_is_refused(self):
        mpop = client("mpop")
        maildir = os.path.join(self.server.tmp, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        config = os.path.join(self.server.tmp, "mpoprc")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"""account default
host 127.0.0.1
port {self.server.port}
user {Pop3Server.USER}
password {Pop3Server.PASSWORD}
auth ntlm
tls off
uidls_file {self.server.tmp}/uidls
keep off
delivery maildir {maildir}
timeout 20
""")
        result = subprocess.run([mpop, "--file", config, "--quiet"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60, check=False)
        output = result.stdout.decode()
        if "ntlm" in output.lower() and "not supported" in output.lower():
            self.skipTest("mpop's SASL library does not offer NTLM: " + output)
        self.assertNotEqual(result.returncode, 0, output)
        self.assertTrue(self.server.wait_for_line("Reply: " + REFUSED))
        self.assertEqual(os.listdir(os.path.join(maildir, "new")), [])
        self.assertEqual(pop3harness.message_files(self.folder), sorted(MESSAGES))
        self.assertLogClean(Pop3Server.PASSWORD)


if __name__ == "__main__":
    unittest.main(verbosity=2)
