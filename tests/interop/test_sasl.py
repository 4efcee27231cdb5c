"""SASL logins against quorel-pop3d: curl and mpop with CRAM-MD5, PLAIN and SCRAM-SHA-256 over
plain TCP (PLAIN through the server's plain-text setting), and gsasl as a second SCRAM client.
Every login reaches alice's maildrop; a wrong password is refused; the log never shows what
the exchanges carried."""

import os
import shutil
import socket
import subprocess
import unittest

import pop3harness
from pop3harness import MESSAGES, Pop3Server

SERVER = pop3harness.server_binary()
NAMES = sorted(MESSAGES)
REFUSED = "Reply: -ERR incorrect password or account name"


def client(name):
    path = shutil.which(name)
    if path is None:
        raise unittest.SkipTest(f"{name} is not installed (scripts/bootstrap installs it)")
    return path


class SaslTest(unittest.TestCase):
    def setUp(self):
        self.server = Pop3Server(SERVER, ["--plain-without-tls"]).__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.folder = self.server.maildrop()

    def assertLogClean(self, *secrets):
        """No log line carries a secret; every continuation line is masked."""
        log = self.server.log()
        for line in log:
            for secret in secrets:
                self.assertNotIn(secret, line)
            if line.startswith("Command: AUTH ") and len(line.split()) == 3:
                self.assertIn(line.split()[2], ("***", "NTLM", "CRAM-MD5", "PLAIN", "SCRAM-SHA-256"),
                              line)

    def curl(self, password, *options):
        return subprocess.run(
            [client("curl"), "--silent", "--show-error", "--max-time", "20",
             "--user", f"{Pop3Server.USER}:{password}", *options,
             f"pop3://127.0.0.1:{self.server.port}/1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)

    def test_curl(self):
        for options in (["--login-options", "AUTH=CRAM-MD5"],
                        ["--login-options", "AUTH=PLAIN"],
                        ["--login-options", "AUTH=PLAIN", "--sasl-ir"]):
            with self.subTest(options=options):
                result = self.curl(Pop3Server.PASSWORD, *options)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout, MESSAGES[NAMES[0]])
                result = self.curl("wrong-password", *options)
                self.assertNotEqual(result.returncode, 0)
        self.assertTrue(self.server.wait_for_line("Command: AUTH PLAIN ***"))
        self.assertTrue(self.server.wait_for_line(REFUSED))
        self.assertLogClean(Pop3Server.PASSWORD)

    def mpop(self, auth, password):
        maildir = os.path.join(self.server.tmp, "Maildir-" + auth)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        config = os.path.join(self.server.tmp, "mpoprc")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"""account default
host 127.0.0.1
port {self.server.port}
user {Pop3Server.USER}
password {password}
auth {auth}
tls off
received_header off
uidls_file {self.server.tmp}/uidls-{auth}
only_new off
keep on
delivery maildir {maildir}
timeout 20
""")
        result = subprocess.run([client("mpop"), "--file", config, "--quiet"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                                check=False)
        return result, len(os.listdir(os.path.join(maildir, "new")))

    def test_mpop(self):
        for auth in ("cram-md5", "scram-sha-256", "plain"):
            with self.subTest(auth=auth):
                result, delivered = self.mpop(auth, Pop3Server.PASSWORD)
                self.assertEqual(result.returncode, 0, result.stdout.decode())
                self.assertEqual(delivered, len(MESSAGES))
                result, delivered = self.mpop(auth, "wrong-password")
                self.assertNotEqual(result.returncode, 0)
        self.assertTrue(self.server.wait_for_line(REFUSED))
        self.assertLogClean(Pop3Server.PASSWORD)

    def gsasl_login(self, password):
        """SCRAM-SHA-256 by gsasl, its messages carried over our own POP3 connection; the
        server's last reply."""
        gsasl = subprocess.Popen(
            [client("gsasl"), "--client", "--no-cb", "--quiet", "--mechanism", "SCRAM-SHA-256",
             "--authentication-id", Pop3Server.USER, "--password", password],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
                pop = s.makefile("rwb", buffering=0)
                pop.readline()
                # gsasl names the mechanism, then gives its first message unasked.
                self.assertEqual(gsasl.stdout.readline().strip(), b"SCRAM-SHA-256")
                pop.write(b"AUTH SCRAM-SHA-256\r\n")
                first = True
                while True:
                    reply = pop.readline().rstrip(b"\r\n")
                    if not reply.startswith(b"+ "):
                        pop.write(b"STAT\r\n")
                        return reply.decode(), pop.readline().rstrip(b"\r\n").decode()
                    if not first:
                        gsasl.stdin.write(reply[2:] + b"\n")
                        gsasl.stdin.flush()
                    first = False
                    pop.write(gsasl.stdout.readline().rstrip(b"\n") + b"\r\n")
        finally:
            gsasl.kill()
            gsasl.communicate()

    def test_gsasl_scram(self):
        reply, stat = self.gsasl_login(Pop3Server.PASSWORD)
        size = sum(len(m) for m in MESSAGES.values())
        self.assertEqual(reply, f"+OK {len(MESSAGES)} messages ({size} octets)")
        self.assertEqual(stat, f"+OK {len(MESSAGES)} {size}")
        reply, _ = self.gsasl_login("wrong-password")
        self.assertEqual(reply, "-ERR incorrect password or account name")
        self.assertLogClean(Pop3Server.PASSWORD)


if __name__ == "__main__":
    unittest.main(verbosity=2)
