"""quorel-pop3d as an operator runs it: options, start failures, folders, signals, the log."""

import os
import socket
import subprocess
import tempfile
import unittest

import pop3harness
from pop3harness import Pop3Server

SERVER = pop3harness.server_binary()


def run(*args, env=None):
    return subprocess.run([SERVER, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=30, check=False, env=env)


class ConsoleTest(unittest.TestCase):
    def test_help(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"--accounts FILE", result.stdout)

    def test_bad_settings_are_refused_with_one_clear_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            readable = os.path.join(tmp, "accounts")
            with open(readable, "w") as f:
                f.write("alice:pw\n")
            os.chmod(readable, 0o644)
            cases = [
                (["--port", "http"], "quorel-pop3d: invalid port 'http'"),
                (["--tls", "ssl"], "quorel-pop3d: unknown TLS mode 'ssl'"),
                (["--cert", readable], "quorel-pop3d: options --cert and --key go together"),
                (["--bind", "example.org"], "quorel-pop3d: invalid bind address 'example.org'"),
                (["--accounts", readable], "quorel-pop3d: accounts file " + readable +
                 " may be read or written by others than its owner"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    result = run(*args)
                    self.assertEqual(result.returncode, 2)
                    lines = result.stderr.decode().splitlines()
                    self.assertTrue(lines[0].startswith(message), lines)
                    self.assertEqual(lines[1:], ["Try 'quorel-pop3d --help'."])

    def test_a_port_in_use_is_one_line_and_a_failure(self):
        with socket.socket() as taken, tempfile.TemporaryDirectory() as tmp:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result = run("--port", str(port), "--bind", "127.0.0.1", "--root", tmp)
            self.assertEqual(result.returncode, 1)
            lines = result.stderr.decode().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith(f"quorel-pop3d: cannot start the server on port "
                                                f"{port}: "), lines)

    def test_start_creates_the_root_and_the_demo_maildrop(self):
        with Pop3Server(SERVER, ["--demo-messages"], demo=True) as server:
            folder = os.path.join(server.root, "QuorelTester")
            self.assertEqual(len(os.listdir(folder)), 3)
            client = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            with client, client.makefile("rwb") as stream:
                stream.readline()
                stream.write(b"USER QuorelTester\r\nPASS mossbankhill\r\nQUIT\r\n")
                stream.flush()
                self.assertEqual(stream.readline(), b"+OK please send the PASS\r\n")
                self.assertTrue(stream.readline().startswith(b"+OK 3 messages ("))
            self.assertEqual(server.stop(), 0)

    def test_the_demo_password_comes_from_the_environment(self):
        os.environ["QUOREL_DEMO_PASSWORD"] = "from-the-env"
        try:
            server = Pop3Server(SERVER, demo=True).__enter__()
        finally:
            del os.environ["QUOREL_DEMO_PASSWORD"]
        self.addCleanup(server.__exit__, None, None, None)
        client = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        with client, client.makefile("rwb") as stream:
            stream.readline()
            stream.write(b"USER QuorelTester\r\nPASS mossbankhill\r\n"
                         b"USER QuorelTester\r\nPASS from-the-env\r\n")
            stream.flush()
            replies = [stream.readline() for _ in range(4)]
        self.assertEqual(replies[1], b"-ERR incorrect password or account name\r\n")
        self.assertEqual(replies[3], b"+OK 0 messages (0 octets)\r\n")

    def test_terminal_controls_from_a_peer_are_escaped_in_the_log(self):
        with Pop3Server(SERVER) as server:
            client = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            with client, client.makefile("rwb") as stream:
                stream.readline()
                stream.write(b"USER \x1b[2Jme\r\n")
                stream.flush()
                stream.readline()
            self.assertTrue(server.wait_for_line("Command: USER \\x1B[2Jme"))
            self.assertEqual(server.stop(), 0)

    def test_a_denied_client_gets_no_session_and_one_refusal_line(self):
        with Pop3Server(SERVER, ["--deny", "127.0.0.*"]) as server:
            client = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            with client:
                try:
                    data = client.recv(100)
                except ConnectionResetError:
                    data = b""
                self.assertEqual(data, b"")
            refusal = "Refuse Connection. Host: 127.0.0.1 Reason: black-listed address"
            self.assertTrue(server.wait_for_line(refusal))
            self.assertEqual(server.stop(), 0)
            lines = server.log()
            self.assertEqual(sum(line.startswith("Refuse") for line in lines), 1, lines)
            self.assertFalse(any(line.startswith("Accept Connection") for line in lines), lines)

    def test_three_refused_logins_close_the_connection_with_a_line_each(self):
        with Pop3Server(SERVER) as server:
            # Each refusal is answered after the guard's growing delay: 3 to 33 s in all.
            client = socket.create_connection(("127.0.0.1", server.port), timeout=60)
            with client, client.makefile("rwb") as stream:
                stream.readline()
                stream.write(b"USER mallory\r\nPASS a\r\nUSER mallory\r\nPASS b\r\n"
                             b"USER mallory\r\nPASS c\r\n")
                stream.flush()
                replies = [stream.readline() for _ in range(6)]
                self.assertEqual(stream.readline(), b"")
            self.assertEqual(replies[5], b"-ERR incorrect password or account name\r\n")
            self.assertEqual(server.stop(), 0)
            refusals = [line for line in server.log()
                        if line.startswith("Refuse Login. Host: 127.0.0.1 Reason: wrong user name "
                                           "or password User: mallory")]
            self.assertEqual(len(refusals), 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
