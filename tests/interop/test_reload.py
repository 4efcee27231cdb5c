"""quorel-pop3d under a service manager: a configuration file, SIGHUP, readiness notices."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import pop3harness
from pop3harness import Pop3Server

SERVER = pop3harness.server_binary()


class Session:
    """One POP3 connection, line by line."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.stream = self.sock.makefile("rwb")
        self.greeting = self.stream.readline()

    def send(self, line):
        self.stream.write(line.encode() + b"\r\n")
        self.stream.flush()
        return self.stream.readline().decode()

    def login(self, user, password):
        self.send("USER " + user)
        return self.send("PASS " + password)

    def close(self):
        self.stream.close()
        self.sock.close()


def write_accounts(server, text):
    with open(os.open(server.accounts, os.O_WRONLY | os.O_TRUNC), "w") as f:
        f.write(text)


class ConfigReloadTest(unittest.TestCase):
    def start(self, config_text):
        folder = tempfile.mkdtemp(prefix="quorel-config-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.config = os.path.join(folder, "quorel-pop3d.conf")
        with open(self.config, "w") as f:
            f.write(config_text)
        server = Pop3Server(SERVER, ["--config", self.config]).__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        return server

    def rewrite_config(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def reload(self, server, line):
        server.process.send_signal(signal.SIGHUP)
        self.assertTrue(server.wait_for_line(line), server.log()[-10:])

    def test_sighup_applies_a_changed_accounts_file_and_a_logged_in_session_goes_on(self):
        # Without the guard a refused login is answered at once. The further listener has
        # accounts of its own server, replaced too.
        listener = pop3harness.free_port()
        server = self.start(f"guard = no\nthreads = 2\nlisten = {listener}:none\n")
        write_accounts(server, "alice:old-pass\nbob:bob-pass\n")
        server.maildrop("bob")
        self.reload(server, "Reload: applied accounts (2), guard settings")
        before = Session(server.port)
        self.assertTrue(before.login("bob", "bob-pass").startswith("+OK 3 messages"))

        write_accounts(server, "alice:new-pass\n")
        self.rewrite_config(f"guard = no\nthreads = 3\nlisten = {listener}:none\n")
        self.reload(server, "Reload: applied accounts (1), guard settings")
        self.assertTrue(server.wait_for_line(
            "Reload: threads changed; the value in use is kept until a restart"))
        refused = "-ERR incorrect password or account name\r\n"
        for port in (server.port, listener):
            for user, password in (("alice", "old-pass"), ("bob", "bob-pass")):
                with self.subTest(port=port, user=user):
                    session = Session(port)
                    self.assertEqual(session.login(user, password), refused)
                    session.close()
        on_listener = Session(listener)
        self.assertEqual(on_listener.login("alice", "new-pass"), "+OK 0 messages (0 octets)\r\n")
        on_listener.send("QUIT")
        on_listener.close()
        after = Session(server.port)
        self.assertEqual(after.login("alice", "new-pass"), "+OK 0 messages (0 octets)\r\n")
        after.send("QUIT")
        after.close()
        # The session of the removed account is served to its end, its deletion done.
        self.assertTrue(before.send("DELE 1").startswith("+OK"))
        self.assertTrue(before.send("QUIT").startswith("+OK"))
        before.close()
        self.assertEqual(len(pop3harness.message_files(os.path.join(server.root, "bob"))), 2)

    def test_a_bad_file_at_reload_is_logged_and_the_settings_in_use_kept(self):
        server = self.start("guard = no\n")
        self.rewrite_config("guard = no\nmax-failed-logins = 1\nthreads = 2 cores\n")
        write_accounts(server, "alice:changed\n")
        self.reload(server, f"Reload failed, the settings in use are kept: {self.config}:3: "
                            "invalid thread count '2 cores': expected a number from 2 to 64")
        session = Session(server.port)
        self.assertTrue(session.login(Pop3Server.USER, Pop3Server.PASSWORD).startswith("+OK"))
        session.send("QUIT")
        session.close()

    def test_sighup_while_the_server_reads_its_files_at_start_is_a_reload_once_it_runs(self):
        # A large accounts file keeps the server reading it for a while; SIGHUP comes once it
        # has the file open.
        root = tempfile.mkdtemp(prefix="quorel-start-")
        self.addCleanup(shutil.rmtree, root, True)
        accounts = os.path.join(root, "accounts")
        with open(os.open(accounts, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("".join(f"user{i}:pass{i}\n" for i in range(400000)))
        port = pop3harness.free_port()
        # The file is open for a few milliseconds only: a start whose reading this poll
        # missed (its listener is there already) is made again, a bounded number of times.
        for _ in range(5):
            process = subprocess.Popen(
                [SERVER, "--port", str(port), "--bind", "127.0.0.1", "--root", root + "/",
                 "--accounts", accounts, "--no-demo-account", "--no-guard", "--threads", "2"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(process.wait, 10)
            self.addCleanup(process.kill)
            deadline = time.monotonic() + 20
            opened = missed = False
            while not (opened or missed) and time.monotonic() < deadline and process.poll() is None:
                try:
                    links = [os.readlink(f"/proc/{process.pid}/fd/{fd}")
                             for fd in os.listdir(f"/proc/{process.pid}/fd")]
                except OSError:
                    continue
                opened = accounts in links
                missed = any(link.startswith("socket:") for link in links)
            if opened:
                break
            process.kill()
            process.wait(10)
        self.assertTrue(opened, "the accounts file was never seen open")
        # One signal: each reload reads the large file again, which takes long in a
        # sanitizer build, and the stop waits for a reload under way.
        process.send_signal(signal.SIGHUP)
        served = False
        while time.monotonic() < deadline + 40 and process.poll() is None and not served:
            try:
                Session(port).close()
                served = True
            except OSError:
                time.sleep(0.05)
        self.assertIsNone(process.poll(), "a SIGHUP while starting ended the server")
        self.assertTrue(served)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(60), 0)

    def test_a_bad_file_at_start_names_its_line(self):
        with tempfile.NamedTemporaryFile("w", suffix=".conf") as config:
            config.write("# settings\nport = 2110\nlisten = 995:tls\n")
            config.flush()
            result = subprocess.run([SERVER, "--config", config.name],
                                                stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.decode().splitlines()[0],
                         f"quorel-pop3d: {config.name}:3: unknown TLS mode 'tls': expected none, "
                         "implicit, explicit or require")


class NotifyTest(unittest.TestCase):
    """The notices of Type=notify, read from a socket of the test's own as NOTIFY_SOCKET."""

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="quorel-notify-")
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(20)
        self.addCleanup(shutil.rmtree, folder, True)
        self.addCleanup(self.sock.close)

    def notice(self):
        return dict(line.split("=", 1) for line in self.sock.recv(4096).decode().splitlines())

    def test_ready_once_every_listener_listens_then_reloading_and_stopping(self):
        second = pop3harness.free_port()
        os.environ["NOTIFY_SOCKET"] = self.path
        try:
            server = Pop3Server(SERVER, ["--listen", f"{second}:none"]).__enter__()
        finally:
            del os.environ["NOTIFY_SOCKET"]
        self.addCleanup(server.__exit__, None, None, None)
        self.assertEqual(self.notice(), {"READY": "1"})
        for port in (server.port, second):
            Session(port).close()
        server.process.send_signal(signal.SIGHUP)
        reloading = self.notice()
        self.assertEqual(reloading["RELOADING"], "1")
        self.assertGreater(int(reloading["MONOTONIC_USEC"]), 0)
        self.assertEqual(self.notice(), {"READY": "1"})
        self.assertEqual(server.stop(), 0)
        self.assertEqual(self.notice(), {"STOPPING": "1"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
