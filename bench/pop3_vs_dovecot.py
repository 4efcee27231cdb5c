#!/usr/bin/env python3
"""Runs the same POP3 load against quorel-pop3d and Dovecot in one run and prints ratios.

Both servers get the same accounts (userNNNN / pw, one maildrop each, since quorel-pop3d
allows one session per maildrop) with the same 20 messages of 4 KiB, and an account "big"
with one 50 MB message. Started by bench/pop3_vs_dovecot.sh, which installs Dovecot and
builds the programs. Only loopback is used; every load run is bounded in count and time.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MESSAGES_PER_USER = 20
MESSAGE_SIZE = 4096
BIG_SIZE = 50 * 1000 * 1000
PASSWORD = "pw"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def message_lines(size, seed):
    """CR LF text of exactly size bytes: headers, an empty line, then body lines."""
    head = (f"From: load{seed}@example.org\r\nTo: user@example.org\r\n"
            f"Subject: load message {seed}\r\nMessage-ID: <load-{seed}@example.org>\r\n\r\n")
    parts = [head]
    length = len(head)
    line = 0
    while length < size:
        body = f"line {line:07d} of message {seed}: lorem ipsum dolor sit amet consectetur\r\n"
        if length + len(body) > size - 2:
            body = "x" * (size - length - 2) + "\r\n"
        parts.append(body)
        length += len(body)
        line += 1
    return "".join(parts).encode()


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


class Dataset:
    """The master messages, hard-linked into every maildrop of both servers."""

    def __init__(self, work, users):
        self.work = work
        self.users = users
        master = os.path.join(work, "master")
        os.makedirs(master)
        self.crlf = []
        self.lf = []
        for k in range(MESSAGES_PER_USER):
            data = message_lines(MESSAGE_SIZE, k)
            self.crlf.append(os.path.join(master, f"{k:02d}.MSG"))
            write(self.crlf[-1], data)
            self.lf.append((os.path.join(master, f"{k:02d}.lf"), len(data.replace(b"\r\n", b"\n")),
                            len(data)))
            write(self.lf[-1][0], data.replace(b"\r\n", b"\n"))
        big = message_lines(BIG_SIZE, 999)
        self.big_crlf = os.path.join(master, "big.MSG")
        write(self.big_crlf, big)
        self.big_lf = (os.path.join(master, "big.lf"), len(big.replace(b"\r\n", b"\n")), len(big))
        write(self.big_lf[0], big.replace(b"\r\n", b"\n"))
        del big

    def names(self):
        return [f"user{i:04d}" for i in range(self.users)] + ["big"]

    def quorel_root(self):
        root = os.path.join(self.work, "quorel")
        for name in self.names():
            folder = os.path.join(root, name)
            os.makedirs(folder)
            sources = [self.big_crlf] if name == "big" else self.crlf
            for source in sources:
                os.link(source, os.path.join(folder, os.path.basename(source)))
        accounts = os.path.join(self.work, "quorel-accounts")
        write(accounts, "".join(f"{name}:{PASSWORD}\n" for name in self.names()).encode(), 0o600)
        return root, accounts

    def dovecot_mail(self, uid, gid):
        """Maildirs as Dovecot's own delivery writes them: LF line ends, S= and W= sizes."""
        root = os.path.join(self.work, "dovecot-mail")
        for name in self.names():
            maildir = os.path.join(root, name, "Maildir")
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(maildir, sub))
            sources = [self.big_lf] if name == "big" else self.lf
            for k, (source, size, vsize) in enumerate(sources):
                os.link(source, os.path.join(
                    maildir, "cur", f"{1700000000 + k}.M{k}P1.bench,S={size},W={vsize}:2,S"))
        for dirpath, dirnames, filenames in os.walk(root):
            for entry in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
                os.chown(entry, uid, gid)
        return root


class QuorelServer:
    name = "quorel-pop3d"

    def __init__(self, binary, dataset, threads):
        self.binary = binary
        self.root, self.accounts = dataset.quorel_root()
        self.threads = threads
        self.port = free_port()
        self.process = None

    def start(self):
        args = [self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--root", self.root,
                "--accounts", self.accounts, "--no-demo-account"]
        if self.threads:
            args += ["--threads", str(self.threads)]
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_port(self.port)

    def pids(self):
        return [self.process.pid]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(60)


class DovecotServer:
    name = "dovecot"

    def __init__(self, dataset, work):
        import pwd
        entry = pwd.getpwnam("dovecot")
        self.mail = dataset.dovecot_mail(entry.pw_uid, entry.pw_gid)
        self.work = os.path.join(work, "dovecot")
        os.makedirs(self.work)
        os.chmod(self.work, 0o755)
        self.port = free_port()
        passwd = os.path.join(self.work, "passwd")
        write(passwd, "".join(f"{name}:{{PLAIN}}{PASSWORD}\n" for name in dataset.names())
              .encode(), 0o640)
        os.chown(passwd, 0, entry.pw_gid)
        cores = os.cpu_count() or 2
        self.config = os.path.join(self.work, "dovecot.conf")
        # A tuned install: login processes in high-performance mode (service_count = 0, one
        # per core, each serving many clients), pop3 processes kept for reuse rather than
        # forked per login (all mail runs as one user), plaintext passwords so that APOP
        # works, Maildir, cached authentication, and limits for 10 000 clients.
        with open(self.config, "w") as f:
            f.write(f"""
protocols = pop3
listen = 127.0.0.1
base_dir = {self.work}/run
state_dir = {self.work}/state
log_path = {self.work}/dovecot.log
info_log_path = /dev/null
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain apop cram-md5 scram-sha-256
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = {entry.pw_uid}
mail_uid = {entry.pw_uid}
mail_gid = {entry.pw_gid}
mail_location = maildir:{self.mail}/%u/Maildir
mail_fsync = never
pop3_uidl_format = %f
auth_cache_size = 32M
auth_cache_ttl = 1 hour
default_process_limit = 12000
default_client_limit = 24000
default_vsz_limit = 1G
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {passwd}
}}
userdb {{
  driver = static
  args = uid={entry.pw_uid} gid={entry.pw_gid} home={self.mail}/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {self.port}
  }}
  service_count = 0
  process_min_avail = {cores}
  client_limit = 12000
}}
service pop3 {{
  process_limit = 12000
  service_count = 0
  process_min_avail = {cores}
}}
service auth {{
  client_limit = 24000
}}
service anvil {{
  client_limit = 24000
}}
protocol pop3 {{
  mail_max_userip_connections = 12000
}}
""")
        self.master = None

    def start(self):
        subprocess.run(["dovecot", "-c", self.config], check=True)
        wait_for_port(self.port)
        with open(os.path.join(self.work, "run", "master.pid")) as f:
            self.master = int(f.read().strip())

    def pids(self):
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.master)],
                                  stdout=subprocess.PIPE, text=True, check=False).stdout.split()
        return [self.master] + [int(pid) for pid in children]

    def stop(self):
        subprocess.run(["doveadm", "-c", self.config, "stop"], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and os.path.exists(f"/proc/{self.master}"):
            time.sleep(0.1)


def wait_for_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.recv(100)
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port}")


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def parse(output):
    result = {}
    for token in output.split():
        if "=" in token:
            key, value = token.split("=", 1)
            try:
                result[key] = float(value)
            except ValueError:
                pass
    return result


def load(loader, port, mode, clients, users, seconds, extra=()):
    threads = str(min(clients, 8))
    args = [loader, "--port", str(port), "--mode", mode, "--clients", str(clients),
            "--users", str(users), "--password", PASSWORD, "--seconds", str(seconds),
            "--threads", threads, *extra]
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=seconds + 300, check=False)
    figures = parse(result.stdout.strip().splitlines()[-1] if result.stdout.strip() else "")
    if result.returncode != 0:
        figures["failed"] = 1
        sys.stderr.write(result.stderr[-2000:])
    return figures


def idle(loader, server, clients, hold):
    """Logs in clients idle sessions; PSS added by them; established and alive counts."""
    before = pss_kib(server.pids())
    process = subprocess.Popen(
        [loader, "--port", str(server.port), "--mode", "idle", "--clients", str(clients),
         "--users", str(clients), "--password", PASSWORD, "--seconds", "240",
         "--hold", str(hold), "--threads", "8"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = process.stdout.readline()
        time.sleep(1)
        after = pss_kib(server.pids())
        rest, errors = process.communicate(timeout=600)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    figures = parse(rest.strip().splitlines()[-1] if rest.strip() else "")
    figures["pss_added_mb"] = (after - before) / 1024
    figures["ready"] = ready.strip()
    if process.returncode != 0:
        sys.stderr.write(errors[-2000:])
    return figures


def settle():
    # The sessions the last run left at its deadline end before the next run starts.
    time.sleep(2)


def median_figures(runs):
    """Per figure, the median over the rounds (errors and failures: their sum)."""
    merged = {}
    for key in runs[0]:
        values = sorted(run.get(key, 0) for run in runs)
        merged[key] = sum(values) if key in ("errors", "failed") else values[len(values) // 2]
    return merged


def measure(servers, loader, args):
    """Every figure of every server; the load runs take turns between the servers, round after
    round, so that a change in what else the machine does falls on both alike."""
    runs = {server.name: {} for server in servers}
    kinds = [(f"full_{clients}", ("full", clients, args.users, args.seconds, []))
             for clients in (1, 50, 200)]
    kinds += [("login_50", ("login", 50, args.users, args.seconds, [])),
              ("login_cram_50", ("login", 50, args.users, args.seconds, ["--auth", "cram-md5"])),
              ("login_scram_50",
               ("login", 50, args.users, args.seconds, ["--auth", "scram-sha-256"])),
              ("retr_big", ("retr", 1, 1, 120, ["--user", "big", "--sessions", "3"]))]
    if args.only:
        kinds = [kind for kind in kinds if kind[0] in args.only.split(",")]
    for server in servers:
        server.start()
    try:
        # Warm-up: every maildrop once, so that both serve from the page cache (and Dovecot
        # from its indexes).
        for server in servers:
            load(loader, server.port, "full", 50, args.users, 120, ["--sessions", str(args.users)])
        for _ in range(args.rounds):
            for key, (mode, clients, users, seconds, extra) in kinds:
                for server in servers:
                    settle()
                    runs[server.name].setdefault(key, []).append(
                        load(loader, server.port, mode, clients, users, seconds, extra))
    finally:
        for server in servers:
            server.stop()
    figures = {name: {key: median_figures(values) for key, values in kinds_run.items()}
               for name, kinds_run in runs.items()}
    # Idle sessions on a fresh server, so that what they add is not hidden by memory the
    # runs before them left behind or gave back.
    for key, clients in () if args.only else (("idle_2000", 2000), ("idle_max", args.idle)):
        for server in servers:
            server.start()
            try:
                settle()
                figures[server.name][key] = idle(loader, server, clients, 3)
            finally:
                server.stop()
    return figures


def report(ours, theirs, args):
    rows = []

    def row(label, key, field, unit, better="higher"):
        if key not in ours and key not in theirs:
            return
        a = ours.get(key, {}).get(field, 0)
        b = theirs.get(key, {}).get(field, 0)
        ratio = (a / b if better == "higher" else b / a) if a and b else 0
        rows.append((label, f"{a:,.1f} {unit}", f"{b:,.1f} {unit}", f"{ratio:.2f}x"))

    for clients in (1, 50, 200):
        row(f"full sessions/s, {clients} clients", f"full_{clients}", "sessions_per_s", "/s")
    row("logins/s, 50 clients", "login_50", "sessions_per_s", "/s")
    row("CRAM-MD5 logins/s, 50 clients", "login_cram_50", "sessions_per_s", "/s")
    row("SCRAM-SHA-256 logins/s, 50 clients", "login_scram_50", "sessions_per_s", "/s")
    row("RETR of 50 MB, 1 client", "retr_big", "mb_per_s", "MB/s")
    for clients in (1, 50, 200):
        row(f"latency p50, full, {clients} clients", f"full_{clients}", "p50_us", "us", "lower")
        row(f"latency p99, full, {clients} clients", f"full_{clients}", "p99_us", "us", "lower")
    row("PSS added by 2000 idle sessions", "idle_2000", "pss_added_mb", "MB", "lower")
    row(f"idle sessions held of {args.idle}", "idle_max", "alive", "")
    row(f"errors in the {args.idle} idle run", "idle_max", "errors", "", "lower")
    width = max(len(r[0]) for r in rows)
    print(f"\n{'':{width}}  {'quorel-pop3d':>18}  {'dovecot':>18}  {'ratio (ours better >1)':>22}")
    for label, a, b, ratio in rows:
        print(f"{label:{width}}  {a:>18}  {b:>18}  {ratio:>22}")
    for name, figures in (("quorel-pop3d", ours), ("dovecot", theirs)):
        failed = [key for key, value in figures.items() if value.get("failed")]
        errors = {key: value.get("errors") for key, value in figures.items() if value.get("errors")}
        if failed or errors:
            print(f"{name}: runs with errors: {errors} failed: {failed}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--users", type=int, default=2000)
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--rounds", type=int, default=3,
                        help="load runs per figure and server; the median is reported")
    parser.add_argument("--threads", type=int, default=0,
                        help="worker threads of quorel-pop3d (0: its default)")
    parser.add_argument("--only", default="",
                        help="comma-separated figures to measure (full_50, login_cram_50, ...); "
                             "idle sessions are measured only without it")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="pop3-bench-")
    os.chmod(work, 0o755)
    try:
        dataset = Dataset(work, max(args.users, args.idle, 2000))
        ours = QuorelServer(args.server, dataset, args.threads)
        theirs = DovecotServer(dataset, work)
        figures = measure([ours, theirs], args.loader, args)
        report(figures[ours.name], figures[theirs.name], args)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
