"""Real clients over TLS against quorel-pop3d, on an implicit-TLS port and through STLS: curl,
openssl s_client, python3 poplib, mpop and fetchmail, each verifying the server against a test
CA made here; and once with the server's own self-signed certificate, pinned across a restart.
Every maildrop is retrieved byte for byte and deleted."""

import getpass
import hashlib
import os
import poplib
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import pop3harness
from pop3harness import MESSAGES, Pop3Server

SERVER = pop3harness.server_binary()
OPENSSL = pop3harness.require_program("openssl")
NAMES = sorted(MESSAGES)
PKI = tempfile.mkdtemp(prefix="quorel-tls-pki-")


def openssl(*args):
    subprocess.run([OPENSSL, *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def make_pki():
    """A test CA and a certificate for localhost (and 127.0.0.1) that it signed."""
    ca_key, ca = os.path.join(PKI, "ca.key"), os.path.join(PKI, "ca.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Quorelkit Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return (ca, *make_leaf("server"))


def make_leaf(name):
    """A new key and a certificate for localhost that the test CA signed."""
    ca_key, ca = os.path.join(PKI, "ca.key"), os.path.join(PKI, "ca.pem")
    key, csr, cert = (os.path.join(PKI, name + ext) for ext in (".key", ".csr", ".pem"))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    extensions = os.path.join(PKI, name + ".ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", extensions)
    return cert, key


CA, CERT, KEY = make_pki()
CERT_ARGS = ["--cert", CERT, "--key", KEY]


class TlsServerCase(unittest.TestCase):
    """One server per test, with the test CA's certificate unless told otherwise."""

    MODE = "implicit"

    def start(self, mode=None, args=None, data_home=None):
        server = Pop3Server(SERVER, ["--tls", mode or self.MODE,
                                     *(CERT_ARGS if args is None else args)],
                            data_home=data_home).__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        self.folder = server.maildrop()
        return server

    def assertMaildropGone(self):
        self.assertEqual(pop3harness.message_files(self.folder), [])


class CurlTest(TlsServerCase):
    CURL = shutil.which("curl")

    def setUp(self):
        if self.CURL is None:
            self.skipTest("curl is not installed (scripts/bootstrap installs it)")

    def curl(self, url, *options):
        result = subprocess.run(
            [self.CURL, "--silent", "--show-error", "--max-time", "20", "--cacert", CA,
             "--user", f"{Pop3Server.USER}:{Pop3Server.PASSWORD}", *options, url],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result.stdout

    def retrieve_and_delete(self, scheme, port, *options):
        for number, name in enumerate(NAMES, 1):
            self.assertEqual(self.curl(f"{scheme}://localhost:{port}/{number}", *options),
                             MESSAGES[name], name)
        # Each session deletes the first message; the next session numbers the rest anew.
        for _ in NAMES:
            self.curl(f"{scheme}://localhost:{port}/1", "--request", "DELE", "--head", *options)
        self.assertMaildropGone()

    def test_pop3s_with_tls_1_3_and_with_tls_1_2(self):
        for version in ([], ["--tls-max", "1.2"]):
            with self.subTest(version=version):
                server = self.start()
                self.retrieve_and_delete("pop3s", server.port, *version)

    def test_stls_required_by_the_client(self):
        server = self.start("explicit")
        self.retrieve_and_delete("pop3", server.port, "--ssl-reqd")
        self.assertTrue(server.wait_for_line("Command: STLS "))

    def test_plain_over_tls_and_apop(self):
        server = self.start()
        self.assertEqual(self.curl(f"pop3s://localhost:{server.port}/1",
                                   "--login-options", "AUTH=PLAIN"), MESSAGES[NAMES[0]])
        self.assertTrue(wait_for_prefix(server, "Command: AUTH PLAIN"), server.log())
        self.assertEqual(self.curl(f"pop3s://localhost:{server.port}/2",
                                   "--login-options", "AUTH=+APOP"), MESSAGES[NAMES[1]])


    def test_sasl_mechanisms_over_tls(self):
        cases = (("CRAM-MD5", ()), ("NTLM", ()), ("PLAIN", ()), ("PLAIN", ("--sasl-ir",)))
        for mechanism, options in cases:
            with self.subTest(mechanism=mechanism, options=options):
                server = self.start()
                self.assertEqual(self.curl(f"pop3s://localhost:{server.port}/1",
                                           "--login-options", f"AUTH={mechanism}", *options),
                                 MESSAGES[NAMES[0]])
                self.assertTrue(wait_for_prefix(server, f"Command: AUTH {mechanism}"),
                                server.log())


class OpensslClientTest(TlsServerCase):
    def s_client(self, port, *options, commands=None):
        script = commands if commands is not None else (
            f"USER {Pop3Server.USER}\r\nPASS {Pop3Server.PASSWORD}\r\nRETR 1\r\nDELE 1\r\n"
            "QUIT\r\n")
        result = subprocess.run(
            [OPENSSL, "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", CA,
             "-verify_return_error", "-verify_hostname", "localhost", "-servername", "localhost",
             *(["-ign_eof"] if script else []), *options],
            input=script.encode(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=60, check=False)
        output = result.stdout.decode("latin-1")
        self.assertEqual(result.returncode, 0, output)
        return output

    def test_each_version_verifies_and_retrieves(self):
        for mode, options in (("implicit", []), ("explicit", ["-starttls", "pop3"])):
            for version, name in (("-tls1_2", "TLSv1.2"), ("-tls1_3", "TLSv1.3")):
                with self.subTest(mode=mode, version=version):
                    server = self.start(mode)
                    output = self.s_client(server.port, version, *options)
                    self.assertIn(f"Protocol  : {name}", output.replace("Protocol version: ",
                                                                        "Protocol  : "))
                    self.assertIn("Verify return code: 0 (ok)", output)
                    self.assertIn("+OK 3 messages", output)
                    # The first message, dot-stuffed on the wire.
                    self.assertIn(MESSAGES[NAMES[0]].replace(b"\n.", b"\n.."),
                                  output.encode("latin-1"))
                    self.assertIn("+OK Quorelkit POP3 service connection closed", output)
                    self.assertEqual(pop3harness.message_files(self.folder), NAMES[1:])

    def test_reconnect_resumes_the_session(self):
        server = self.start()
        output = self.s_client(server.port, "-tls1_2", "-reconnect", commands="")
        self.assertIn("Reused, TLSv1.2", output)

    def test_a_failed_handshake_is_one_log_line_with_the_client_and_the_reason(self):
        server = self.start()
        result = subprocess.run(
            [OPENSSL, "s_client", "-connect", f"127.0.0.1:{server.port}", "-tls1_1"],
            input=b"", stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
            check=False)
        self.assertNotEqual(result.returncode, 0)
        prefix = "Error. Host: 127.0.0.1: "
        self.assertTrue(wait_for_prefix(server, prefix), server.log())
        line = next(l for l in server.log() if l.startswith(prefix))
        self.assertTrue(line.endswith("(unsupported protocol)"), line)


def wait_for_prefix(server, prefix, timeout=10):
    """Waits for a log line that starts with prefix (the log is written in batches)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(line.startswith(prefix) for line in server.log()):
            return True
        time.sleep(0.05)
    return False


class PoplibTest(TlsServerCase):
    def context(self):
        return ssl.create_default_context(cafile=CA)

    def retrieve_and_delete(self, client, login):
        login(client)
        for number, name in enumerate(NAMES, 1):
            _, lines, _ = client.retr(number)
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", MESSAGES[name], name)
            client.dele(number)
        client.quit()
        self.assertMaildropGone()

    def test_pop3_ssl_with_user_pass(self):
        server = self.start()
        client = poplib.POP3_SSL("localhost", server.port, context=self.context(), timeout=20)

        def login(c):
            c.user(Pop3Server.USER)
            c.pass_(Pop3Server.PASSWORD)
        self.retrieve_and_delete(client, login)

    def test_stls_then_apop_with_the_greetings_time_stamp(self):
        for mode in ("explicit", "require"):
            with self.subTest(mode=mode):
                server = self.start(mode)
                client = poplib.POP3("localhost", server.port, timeout=20)
                self.assertIn("STLS", client.capa())
                if mode == "require":
                    self.assertNotIn("USER", client.capa())
                    with self.assertRaisesRegex(poplib.error_proto, "Must issue a STLS"):
                        client.user(Pop3Server.USER)
                client.stls(context=self.context())
                self.assertNotIn("STLS", client.capa())
                with self.assertRaises(poplib.error_proto):
                    client._shortcmd("STLS")
                self.retrieve_and_delete(
                    client, lambda c: c.apop(Pop3Server.USER, Pop3Server.PASSWORD))


class MpopTest(TlsServerCase):
    MPOP = shutil.which("mpop")

    def setUp(self):
        if self.MPOP is None:
            self.skipTest("mpop is not installed (scripts/bootstrap installs it)")

    def fetch(self, server, auth, tls_lines):
        maildir = os.path.join(server.tmp, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        config = os.path.join(server.tmp, "mpoprc")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"""account default
host localhost
port {server.port}
user {Pop3Server.USER}
password {Pop3Server.PASSWORD}
auth {auth}
tls on
{tls_lines}
received_header off
uidls_file {server.tmp}/uidls
only_new off
keep off
delivery maildir {maildir}
timeout 20
""")
        result = subprocess.run([self.MPOP, "--file", config, "--quiet"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                                check=False)
        self.assertEqual(result.returncode, 0, result.stdout.decode())
        new = os.path.join(maildir, "new")
        delivered = []
        for name in os.listdir(new):
            with open(os.path.join(new, name), "rb") as f:
                delivered.append(f.read())
        self.assertEqual(sorted(delivered),
                         sorted(pop3harness.crlf_to_lf(m) for m in MESSAGES.values()))
        self.assertMaildropGone()

    def test_implicit_and_stls_with_the_test_ca(self):
        for mode, starttls, auth in (("implicit", "off", "user"), ("explicit", "on", "apop")):
            with self.subTest(mode=mode):
                server = self.start(mode)
                self.fetch(server, auth, f"tls_starttls {starttls}\ntls_trust_file {CA}")

    def test_the_self_signed_certificate_is_the_same_after_a_restart(self):
        data_home = tempfile.mkdtemp(prefix="quorel-tls-data-")
        self.addCleanup(shutil.rmtree, data_home, True)
        fingerprint = None
        for run in range(2):
            server = self.start("implicit", args=[], data_home=data_home)
            if fingerprint is None:
                # The certificate is made at the first handshake: one fetch makes it.
                self.fetch_fingerprint(server)
                with open(os.path.join(data_home, "quorelkit", "pop3d", "self-signed.der"),
                          "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest().upper()
                fingerprint = ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))
            self.fetch(server, "user", f"tls_starttls off\ntls_fingerprint {fingerprint}")
            server.__exit__(None, None, None)

    def fetch_fingerprint(self, server):
        subprocess.run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{server.port}"],
                       input=b"QUIT\r\n", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60, check=False)


class ListenerTest(TlsServerCase):
    def test_listeners_share_accounts_certificate_and_the_maildrop_lock(self):
        implicit_port = pop3harness.free_port()
        server = self.start("explicit", args=[*CERT_ARGS, "--listen", f"{implicit_port}:implicit"])
        context = ssl.create_default_context(cafile=CA)
        plain = poplib.POP3("localhost", server.port, timeout=20)
        plain.stls(context=context)
        plain.user(Pop3Server.USER)
        plain.pass_(Pop3Server.PASSWORD)
        implicit = poplib.POP3_SSL("localhost", implicit_port, context=context, timeout=20)
        implicit.user(Pop3Server.USER)
        with self.assertRaisesRegex(poplib.error_proto, "maildrop already locked"):
            implicit.pass_(Pop3Server.PASSWORD)
        implicit.close()
        plain.dele(1)
        plain.quit()
        again = poplib.POP3_SSL("localhost", implicit_port, context=context, timeout=20)
        again.user(Pop3Server.USER)
        again.pass_(Pop3Server.PASSWORD)
        self.assertEqual(again.stat()[0], len(NAMES) - 1)
        again.quit()


class ReloadTest(TlsServerCase):
    def presented(self, server):
        pem = ssl.get_server_certificate(("127.0.0.1", server.port), timeout=20)
        return ssl.PEM_cert_to_DER_cert(pem)

    @staticmethod
    def der_of(path):
        with open(path) as f:
            return ssl.PEM_cert_to_DER_cert(f.read())

    def test_sighup_reads_the_certificate_files_again_and_keeps_the_old_one_on_error(self):
        folder = tempfile.mkdtemp(prefix="quorel-tls-reload-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        shutil.copy(CERT, cert)
        shutil.copy(KEY, key)
        server = self.start(args=["--cert", cert, "--key", key])
        self.assertEqual(self.presented(server), self.der_of(CERT))
        new_cert, new_key = make_leaf("renewed")
        shutil.copy(new_cert, cert)
        shutil.copy(new_key, key)
        server.process.send_signal(signal.SIGHUP)
        self.assertTrue(server.wait_for_line(
            "Reload: applied accounts (1), certificate " + cert + ", guard settings"),
            server.log())
        self.assertEqual(self.presented(server), self.der_of(new_cert))
        with open(cert, "w") as f:
            f.write("not a certificate\n")
        server.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for_prefix(server, "Reload failed, the settings in use are kept: "),
                        server.log())
        self.assertEqual(self.presented(server), self.der_of(new_cert))


class SslscanTest(TlsServerCase):
    SSLSCAN = shutil.which("sslscan")

    def setUp(self):
        if self.SSLSCAN is None:
            self.skipTest("sslscan is not installed (scripts/bootstrap installs it)")

    def test_only_tls_1_2_and_1_3_with_ecdhe_and_aead_and_no_renegotiation(self):
        for mode, options in (("implicit", []), ("explicit", ["--starttls-pop3"])):
            with self.subTest(mode=mode):
                server = self.start(mode)
                # Each probe may wait longer than sslscan's 3 s for a server under a sanitizer
                # on a busy machine; a probe that times out leaves its section out.
                result = subprocess.run(
                    [self.SSLSCAN, "--no-colour", "--timeout=30", *options,
                     f"127.0.0.1:{server.port}"],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, check=False)
                output = result.stdout.decode("latin-1")
                self.assertEqual(result.returncode, 0, output)
                for protocol in ("SSLv2", "SSLv3", "TLSv1.0", "TLSv1.1"):
                    self.assertRegex(output, rf"(?m)^{protocol}\s+disabled", protocol)
                for protocol in ("TLSv1.2", "TLSv1.3"):
                    self.assertRegex(output, rf"(?m)^{protocol}\s+enabled", protocol)
                self.assertIn("Session renegotiation not supported", output)
                self.assertNotIn("Compression enabled", output)
                suites = [line.split()[4] for line in output.splitlines()
                          if line.startswith(("Accepted", "Preferred"))]
                self.assertTrue(suites, output)
                for suite in suites:
                    self.assertRegex(suite, r"^(TLS_(AES_\d+_GCM|CHACHA20_POLY1305)_SHA\d+|"
                                            r"ECDHE-(RSA|ECDSA)-(AES\d+-GCM-SHA\d+|CHACHA20-POLY1305))$")
                self.assertIn("Key Exchange Group(s):", output)
                groups = output.split("Key Exchange Group(s):")[1].split("Certificate:")[0]
                self.assertNotIn("ffdhe", groups)


class FetchmailTest(TlsServerCase):
    FETCHMAIL = shutil.which("fetchmail")

    def setUp(self):
        if self.FETCHMAIL is None:
            self.skipTest("fetchmail is not installed (scripts/bootstrap installs it)")

    def fetch(self, server, protocol, ssl_options):
        inbox = os.path.join(server.tmp, "inbox")
        os.makedirs(inbox, exist_ok=True)
        config = os.path.join(server.tmp, "fetchmailrc")
        mda = os.path.join(server.tmp, "mda.py")
        with open(mda, "w") as f:
            f.write(f"import sys, uuid\nwith open({inbox!r} + '/' + uuid.uuid4().hex, 'wb') as f:"
                    "\n    f.write(sys.stdin.buffer.read())\n")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"""set no bouncemail
set no syslog
set invisible
poll localhost with proto {protocol} port {server.port} and options no dns timeout 20
  user "{Pop3Server.USER}" there with password "{Pop3Server.PASSWORD}" is "{getpass.getuser()}" here
  options nokeep fetchall no rewrite no stripcr {ssl_options} sslcertck sslcertfile "{CA}"
  mda "{sys.executable} {mda}"
""")
        # Its own HOME, FETCHMAILHOME and pid file (root's is /var/run/fetchmail.pid whatever
        # the home): parallel runs never share a lock file.
        env = dict(os.environ, FETCHMAILHOME=server.tmp, HOME=server.tmp)
        result = subprocess.run([self.FETCHMAIL, "--fetchmailrc", config, "--nodetach",
                                 "--silent", "--pidfile", os.path.join(server.tmp, "fetchmail.pid")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=env, timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stdout.decode())
        delivered = []
        for name in os.listdir(inbox):
            with open(os.path.join(inbox, name), "rb") as f:
                delivered.append(f.read())
        self.assertEqual(sorted(delivered), sorted(MESSAGES.values()))
        self.assertMaildropGone()

    def test_implicit_and_stls_with_certificate_checks(self):
        for mode, protocol, options in (("implicit", "POP3", "ssl"),
                                        ("explicit", "APOP", "sslproto 'tls1.2+'")):
            with self.subTest(mode=mode):
                server = self.start(mode)
                self.fetch(server, protocol, options)


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(PKI, ignore_errors=True)
