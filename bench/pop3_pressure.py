#!/usr/bin/env python3
"""Hostile and busy-site cases against one or more quorel-pop3d builds, in turns, in one run.

  bench/pop3_pressure.py --server NAME=PATH [--server NAME=PATH ...] [--rounds N]

For each build, in turns (so that a shared machine's load falls on all alike):
  flood      a client pipelines NOOPs (after login) or CAPA (before) for 4 s and never reads:
             the server's largest resident memory
  burst      2000 clients connect at once: how many are greeted within 10 s
  quit       a QUIT deleting 30000 files: the longest wait of a new client for its greeting
             while the update runs
  delivery   RETR 1..200, DELE 1..200, QUIT pipelined by a client with a 16 KiB receive buffer
             that reads slowly: whole messages received, QUIT answered, files left
Only loopback is used; every run is bounded in count and time.
"""

import argparse
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PASSWORD = "pw"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def message(size, seed):
    head = f"Subject: message {seed}\r\n\r\n"
    body = f"line of message {seed}, lorem ipsum dolor sit amet\r\n"
    count = max(1, (size - len(head)) // len(body))
    return (head + body * count).encode()


class Server:
    def __init__(self, path, root, accounts):
        self.port = free_port()
        self.process = subprocess.Popen(
            [path, "--port", str(self.port), "--root", root, "--accounts", accounts,
             "--no-demo-account", "--threads", "8"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{path} did not start")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def read_line(sock):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def login(port, user, receive_buffer=0):
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    read_line(sock)
    if user:
        sock.sendall(f"USER {user}\r\nPASS {PASSWORD}\r\n".encode())
        read_line(sock)
        read_line(sock)
    return sock


def flood(server, command, user):
    sock = login(server.port, user)
    sock.setblocking(False)
    burst = (command + "\r\n").encode() * 4096
    peak = rss_kib(server.process.pid)
    until = time.time() + 4
    while time.time() < until:
        try:
            sock.send(burst)
        except BlockingIOError:
            time.sleep(0.01)
        except OSError:
            break
        peak = max(peak, rss_kib(server.process.pid))
    sock.close()
    return f"{peak / 1024:.0f} MB"


def burst(server, clients=2000):
    selector = selectors.DefaultSelector()
    socks = []
    for _ in range(clients):
        sock = socket.socket()
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", server.port))
        selector.register(sock, selectors.EVENT_READ)
        socks.append(sock)
    greeted = 0
    until = time.time() + 10
    while greeted < clients and time.time() < until:
        for key, _ in selector.select(timeout=max(0.0, until - time.time())):
            try:
                if key.fileobj.recv(256):
                    greeted += 1
            except OSError:
                pass
            selector.unregister(key.fileobj)
    for sock in socks:
        sock.close()
    return f"{greeted}/{clients}"


def quit_stall(server, user):
    sock = login(server.port, user)
    sock.sendall(b"STAT\r\n")
    count = int(read_line(sock).split()[1])
    sock.sendall(b"".join(f"DELE {i}\r\n".encode() for i in range(1, count + 1)))
    for _ in range(count):
        read_line(sock)
    sock.sendall(b"QUIT\r\n")
    sock.settimeout(0.001)
    longest = 0.0
    done = False
    until = time.time() + 30
    while not done and time.time() < until:
        start = time.time()
        probe = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        read_line(probe)
        longest = max(longest, time.time() - start)
        probe.close()
        try:
            done = bool(sock.recv(256))
        except socket.timeout:
            pass
    sock.close()
    return f"{longest * 1000:.0f} ms"


def delivery(server, user, folder, count=200):
    sock = login(server.port, user, receive_buffer=16384)
    size = os.path.getsize(os.path.join(folder, sorted(os.listdir(folder))[0]))
    requests = [f"RETR {i}\r\n" for i in range(1, count + 1)]
    requests += [f"DELE {i}\r\n" for i in range(1, count + 1)]
    sock.sendall(("".join(requests) + "QUIT\r\n").encode())
    data = b""
    while True:
        try:
            chunk = sock.recv(4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        time.sleep(0.0005)  # a slow reader
    sock.close()
    whole = data.count(b"\r\n.\r\n")
    quit_answered = b"connection closed" in data
    left = len(os.listdir(folder))
    return f"{min(whole, count)} whole, QUIT {'answered' if quit_answered else 'lost'}, " \
           f"{left} files left (reply {size} B each)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", action="append", required=True, help="NAME=PATH")
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    servers = [s.split("=", 1) for s in args.server]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="qk-pressure-")
    try:
        accounts = os.path.join(work, "accounts")
        with open(accounts, "w") as f:
            f.write(f"flood:{PASSWORD}\nquit:{PASSWORD}\nmail:{PASSWORD}\n")
        os.chmod(accounts, 0o600)
        for round_ in range(args.rounds):
            for name, path in servers:
                root = os.path.join(work, f"{name}-{round_}") + "/"
                for user in ("flood", "quit", "mail"):
                    os.makedirs(root + user)
                for i in range(30000):
                    with open(f"{root}quit/{i:05d}.MSG", "wb") as f:
                        f.write(b"Subject: x\r\n\r\nx\r\n")
                for i in range(200):
                    with open(f"{root}mail/{i:03d}.MSG", "wb") as f:
                        f.write(message(64 * 1024, i))
                server = Server(path, root, accounts)
                try:
                    print(f"{name:8} flood NOOP  {flood(server, 'NOOP', 'flood')}", flush=True)
                    print(f"{name:8} flood CAPA  {flood(server, 'CAPA', None)}", flush=True)
                    print(f"{name:8} burst       {burst(server)}", flush=True)
                    print(f"{name:8} quit stall  {quit_stall(server, 'quit')}", flush=True)
                    print(f"{name:8} delivery    {delivery(server, 'mail', root + 'mail')}",
                          flush=True)
                finally:
                    server.stop()
                shutil.rmtree(root, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
