"""Runs quorel-pop3d on a free loopback port over a temporary mailbox root for one test."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests

# Two messages as a mail store holds them: CR LF line ends, a line that starts with a dot
# (dot-stuffed on the wire), a line of a single dot, and an 8-bit byte.
MESSAGES = {
    "0001.MSG": (b"From: alice@example.org\r\nTo: QuorelTester@localhost\r\n"
                 b"Subject: first\r\n\r\nHello,\r\n.a line with a leading dot\r\n.\r\n"
                 b"caf\xe9\r\n"),
    "0002.MSG": (b"From: bob@example.org\r\nSubject: second\r\n\r\n"
                 + b"".join(b"line %04d of the second message\r\n" % i for i in range(400))),
    "0003.msg": b"Subject: third\r\n\r\nshort\r\n",
}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def require_program(name):
    """The path of a client program, or a clear skip when it cannot be had."""
    path = shutil.which(name)
    if path is None:
        print(f"SKIP: {name} is not installed (scripts/bootstrap installs it)")
        sys.exit(SKIP)
    return path


class Pop3Server:
    """quorel-pop3d with its own root folder; use as a context manager."""

    USER = "alice"
    PASSWORD = "wonder-Land7"

    def __init__(self, binary, extra_args=(), demo=False, data_home=None, root=None):
        self.binary = binary
        self.extra_args = list(extra_args) + ([] if demo else ["--no-demo-account"])
        self.tmp = tempfile.mkdtemp(prefix="quorel-interop-")
        # A root of the caller's is shared with other servers and left to the caller.
        self.root = root or os.path.join(self.tmp, "root") + "/"
        self.accounts = os.path.join(self.tmp, "accounts")
        # Key containers and the kept self-signed certificate, never in the real home; a test
        # that restarts a server gives both runs the same folder.
        self.data_home = data_home or os.path.join(self.tmp, "data")
        with open(os.open(self.accounts, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(f"{self.USER}:{self.PASSWORD}:Alice:alice@example.org\n")
        self.lines = []
        self.lines_lock = threading.Condition()
        self.process = None
        self.port = None
        self.exit_code = None

    def maildrop(self, user=USER, messages=None):
        """Fills a user's folder with messages (name -> bytes); returns the folder."""
        folder = os.path.join(self.root, user)
        os.makedirs(folder, exist_ok=True)
        for name, data in (MESSAGES if messages is None else messages).items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        return folder

    def __enter__(self):
        for _ in range(5):
            self.port = free_port()
            if self._start():
                return self
        self.__exit__(None, None, None)
        raise RuntimeError("quorel-pop3d did not start:\n" + "\n".join(self.lines))

    def _start(self):
        self.lines = []
        self.process = subprocess.Popen(
            [self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--root", self.root,
             "--accounts", self.accounts, *self.extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=dict(os.environ, XDG_DATA_HOME=self.data_home))
        self.reader = threading.Thread(target=self._read_output, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 20
        with self.lines_lock:
            while time.monotonic() < deadline:
                if "Start Server" in self.lines:
                    return True
                if self.process.poll() is not None:
                    break
                self.lines_lock.wait(0.1)
        self.process.wait(10)
        return False

    def _read_output(self):
        for raw in self.process.stdout:
            with self.lines_lock:
                self.lines.append(raw.decode("latin-1").rstrip("\n"))
                self.lines_lock.notify_all()

    def wait_for_line(self, text, timeout=10):
        """Waits until a log line equal to text has appeared; True when it did."""
        deadline = time.monotonic() + timeout
        with self.lines_lock:
            while text not in self.lines:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lines_lock.wait(left)
            return True

    def log(self):
        with self.lines_lock:
            return list(self.lines)

    def stop(self, sig=signal.SIGTERM):
        """Stops the server with sig; its exit code (None when it had to be killed)."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.exit_code = self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                self.exit_code = None
        if self.process is not None:
            self.reader.join(10)
            self.process.stdout.close()
        return self.exit_code

    def __exit__(self, *exc):
        running = self.process is not None and self.process.poll() is None
        code = self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        # A server that was running must end cleanly at the signal (a sanitizer's report
        # ends it otherwise).
        if running and code != 0:
            raise AssertionError(f"quorel-pop3d exited with {code}:\n" + "\n".join(self.log()[-20:]))
        return False


def server_binary():
    """The server under test, given as --server PATH before unittest's own arguments."""
    if len(sys.argv) < 3 or sys.argv[1] != "--server":
        sys.exit("usage: %s --server PATH [unittest arguments]" % sys.argv[0])
    path = sys.argv[2]
    del sys.argv[1:3]
    return path


def crlf_to_lf(data):
    return data.replace(b"\r\n", b"\n")


def message_files(folder):
    """The names in a maildrop folder, sorted, without the server's own dot-files (its lock)."""
    return sorted(name for name in os.listdir(folder) if not name.startswith("."))
