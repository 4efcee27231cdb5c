#!/usr/bin/env python3
"""Runs the same POP3 load against quorel-pop3d and Dovecot in one run and prints ratios.

Both servers get the same accounts (userNNNN / pw, one maildrop each, since quorel-pop3d
allows one session per maildrop) with the same 20 messages of 4 KiB, and an account "big"
with one 50 MB message. Started by bench/pop3_vs_dovecot.sh, which installs Dovecot and
builds the programs. Only loopback is used; every load run is bounded in count and time.

With --tls, the figures are those over TLS instead: both servers get the same certificate,
made for the run (RSA 2048, and ECDSA P-256 for a second handshake figure), serve implicit
TLS on a port of its own and STLS on the plain one, TLS 1.2 or later with ECDHE and AEAD
suites; handshakes/s are held against what `openssl speed` signs per second on the cores.
"""

import argparse
import os
import re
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
CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20"
# taskset prefixes of the servers' and the loaders' commands (--server-cores); empty: not pinned.
PIN = {"server": [], "loader": []}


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


def make_certificate(work, kind):
    """A self-signed certificate and its key for 127.0.0.1, made by `openssl req`."""
    cert = os.path.join(work, f"{kind}-cert.pem")
    key = os.path.join(work, f"{kind}-key.pem")
    newkey = ["-newkey", "rsa:2048"] if kind == "rsa" else [
        "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    subprocess.run(["openssl", "req", "-x509", *newkey, "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)
    return cert, key


class ServerProcess:
    """A server run as one process of ours, stopped by SIGTERM."""
    certificate = None
    process = None

    def use_certificate(self, certificate):
        """(cert, key) from the next start on."""
        self.certificate = certificate

    def pids(self):
        return [self.process.pid]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(60)


class QuorelServer(ServerProcess):
    """STLS on port and implicit TLS on tls_port once it has a certificate."""
    name = "quorel-pop3d"

    def __init__(self, binary, dataset, threads):
        self.binary = binary
        self.root, self.accounts = dataset.quorel_root()
        self.threads = threads
        self.port = free_port()
        self.tls_port = free_port()

    def start(self):
        args = [self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--root", self.root,
                "--accounts", self.accounts, "--no-demo-account"]
        if self.certificate:
            args += ["--tls", "explicit", "--listen", f"{self.tls_port}:implicit",
                     "--cert", self.certificate[0], "--key", self.certificate[1]]
        if self.threads:
            args += ["--threads", str(self.threads)]
        # A file, not a pipe nobody reads: a full pipe would hold the server's log back.
        self.process = subprocess.Popen(PIN["server"] + args, stdout=subprocess.DEVNULL,
                                        stderr=tempfile.TemporaryFile())
        wait_for_port(self.port)


class BareTlsServer(ServerProcess):
    """bench/bare_tls_server: the TLS library with nothing around it, on the servers' cores
    with as many threads; its handshakes/s are the most a server built on the library could
    make there."""
    name = "bare TLS server"

    def __init__(self, binary, threads):
        self.binary = binary
        self.threads = threads
        self.tls_port = free_port()

    def start(self):
        args = [self.binary, "--port", str(self.tls_port), "--threads", str(self.threads),
                "--cert", self.certificate[0], "--key", self.certificate[1]]
        self.process = subprocess.Popen(PIN["server"] + args, stdout=subprocess.DEVNULL)
        wait_for_port(self.tls_port, greets=False)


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
        self.tls_port = free_port()
        self.dataset = dataset
        self.certificate = None
        self.master = None
        self.write_config()

    def use_certificate(self, certificate):
        self.certificate = certificate
        self.write_config()

    def tls_config(self):
        if not self.certificate:
            return "ssl = no\ndisable_plaintext_auth = no\n", ""
        settings = f"""ssl = required
ssl_cert = <{self.certificate[0]}
ssl_key = <{self.certificate[1]}
ssl_min_protocol = TLSv1.2
ssl_cipher_list = {CIPHERS}
ssl_prefer_server_ciphers = yes
"""
        listener = f"""  inet_listener pop3s {{
    address = 127.0.0.1
    port = {self.tls_port}
    ssl = yes
  }}
"""
        return settings, listener

    def write_config(self):
        import pwd
        entry = pwd.getpwnam("dovecot")
        dataset = self.dataset
        passwd = os.path.join(self.work, "passwd")
        write(passwd, "".join(f"{name}:{{PLAIN}}{PASSWORD}\n" for name in dataset.names())
              .encode(), 0o640)
        os.chown(passwd, 0, entry.pw_gid)
        cores = os.cpu_count() or 2
        tls_settings, tls_listener = self.tls_config()
        self.config = os.path.join(self.work, "dovecot.conf")
        # A tuned install: login processes in high-performance mode (service_count = 0, one
        # per core, each serving many clients), pop3 processes kept for reuse rather than
        # forked per login (all mail runs as one user), plaintext passwords so that APOP
        # works, Maildir, cached authentication, and limits for 10 000 clients. With TLS,
        # the login processes hold the TLS sessions and pass the plain text on.
        with open(self.config, "w") as f:
            f.write(f"""
protocols = pop3
listen = 127.0.0.1
base_dir = {self.work}/run
state_dir = {self.work}/state
log_path = {self.work}/dovecot.log
info_log_path = /dev/null
{tls_settings}auth_mechanisms = plain apop cram-md5 scram-sha-256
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
{tls_listener}  service_count = 0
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

    def start(self):
        # Its processes inherit the master's cores.
        subprocess.run(PIN["server"] + ["dovecot", "-c", self.config], check=True)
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


def wait_for_port(port, timeout=30, greets=True):
    """Until port takes a connection and, where the server greets first, greets it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                if greets:
                    s.recv(100)
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port}")


def cpu_seconds(pid):
    """User and system CPU time a process and its threads have used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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


def load(loader, port, mode, clients, users, seconds, extra=(), processes=1):
    """One load run; its figures, with failed = 1 when the loader saw errors. With processes
    above 1, that many loaders side by side share the clients and the accounts: the TLS
    library's locks make one loader's threads wait for each other."""
    processes = min(processes, clients)
    share = users // processes
    runs = []
    for number in range(processes):
        mine = clients // processes + (1 if number < clients % processes else 0)
        threads = str(min(mine, 8 // processes or 1))
        args = [loader, "--port", str(port), "--mode", mode, "--clients", str(mine),
                "--users", str(share), "--first-user", str(number * share),
                "--password", PASSWORD, "--seconds", str(seconds), "--threads", threads, *extra]
        runs.append(subprocess.Popen(PIN["loader"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True))
    parts = []
    for process in runs:
        out, err = process.communicate(timeout=seconds + 300)
        figures = parse(out.strip().splitlines()[-1] if out.strip() else "")
        if process.returncode != 0:
            figures["failed"] = 1
            sys.stderr.write(err[-2000:])
        parts.append(figures)
    return combine(parts)


def load_server(server, loader, port, mode, *rest):
    """load() against server; for a handshake run of a server that is one process, also the
    CPU time it spent on each handshake (cpu_ms_per_session), which does not depend on
    whether the loaders kept its cores busy."""
    if mode != "handshake" or not isinstance(server, ServerProcess):
        return load(loader, port, mode, *rest)
    before = cpu_seconds(server.process.pid)
    figures = load(loader, port, mode, *rest)
    spent = cpu_seconds(server.process.pid) - before
    figures["cpu_ms_per_session"] = spent * 1000 / max(figures.get("sessions", 0), 1)
    return figures


def combine(parts):
    """The figures of loaders run side by side: rates and counts added, latencies the worst."""
    if len(parts) == 1:
        return parts[0]
    merged = {}
    for key in {key for part in parts for key in part}:
        values = [part.get(key, 0) for part in parts]
        merged[key] = max(values) if key in ("p50_us", "p99_us", "seconds", "failed") else sum(
            values)
    return merged


def idle(loader, server, clients, hold, tls, login=True):
    """Holds clients idle sessions, logged in or (login False) greeted only; PSS added by
    them; established and alive counts."""
    before = pss_kib(server.pids())
    target = ["--port", str(server.tls_port), "--tls", "implicit"] if tls else [
        "--port", str(server.port)]
    # The loader reports every session it loses on stderr before its "ready" line; a pipe read
    # only after that line would fill and hold it.
    errors_file = tempfile.TemporaryFile(mode="w+")
    process = subprocess.Popen(
        PIN["loader"] + [loader, *target, "--mode", "idle", "--clients", str(clients),
         "--users", str(clients), "--password", PASSWORD, "--seconds", "240",
         "--hold", str(hold), "--threads", "8", "--idle-login", "yes" if login else "no"],
        stdout=subprocess.PIPE, stderr=errors_file, text=True)
    try:
        ready = process.stdout.readline()
        time.sleep(1)
        after = pss_kib(server.pids())
        rest, _ = process.communicate(timeout=600)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    errors_file.seek(0)
    errors = errors_file.read()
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
    # A later round's "failed" counts too, though the first round had none.
    for key in {key for run in runs for key in run}:
        values = sorted(run.get(key, 0) for run in runs)
        merged[key] = sum(values) if key in ("errors", "failed") else values[len(values) // 2]
    return merged


def measure(servers, loader, args, bare=None):
    """Every figure of every server; the load runs take turns between the servers, round after
    round, so that a change in what else the machine does falls on both alike. The bare TLS
    server, where given, takes its turn in the handshake figures."""
    runs = {server.name: {} for server in servers + ([bare] if bare else [])}
    kinds = tls_kinds(args) if args.tls else plain_kinds(args)
    if args.only:
        kinds = [kind for kind in kinds if kind[0] in args.only.split(",")]
    if args.tls:
        rsa = make_certificate(args.work, "rsa")
        for server in servers + ([bare] if bare else []):
            server.use_certificate(rsa)
    handshakes = [bare] if bare and any(kind[0] == "handshake_50" for kind in kinds) else []
    for server in servers + handshakes:
        server.start()
    try:
        # Warm-up: every maildrop once, so that both serve from the page cache (and Dovecot
        # from its indexes).
        warm = ["--tls", "implicit"] if args.tls else []
        for server in servers:
            port = server.tls_port if args.tls else server.port
            load(loader, port, "full", 50, args.users, 120, ["--sessions", str(args.users), *warm])
        for number in range(args.rounds):
            for key, (mode, clients, users, seconds, extra) in kinds:
                turns = servers + (handshakes if key == "handshake_50" else [])
                for server in turns:
                    settle()
                    port = server.tls_port if "implicit" in extra else server.port
                    runs[server.name].setdefault(key, []).append(
                        load_server(server, loader, port, mode, clients, users, seconds, extra,
                                    args.loaders if args.tls else 1))
                progress(f"round {number + 1}/{args.rounds}: {key}", turns, runs, key)
    finally:
        for server in servers + handshakes:
            server.stop()
    if args.tls and (not args.only or "handshake_ecdsa_50" in args.only.split(",")):
        measure_ecdsa(servers + ([bare] if bare else []), loader, args, runs)
    figures = {name: {key: median_figures(values) for key, values in kinds_run.items()}
               for name, kinds_run in runs.items()}
    figures["spread"] = {name: {key: spread(values) for key, values in kinds_run.items()}
                         for name, kinds_run in runs.items()}
    # Idle sessions on a fresh server, so that what they add is not hidden by memory the
    # runs before them left behind or gave back.
    idle_kinds = (("idle_2000", 2000, True), ("idle_max", args.idle, True),
                  ("idle_max_greeted", args.idle, False))
    only = args.only.split(",") if args.only else [kind[0] for kind in idle_kinds]
    for key, clients, login in (kind for kind in idle_kinds if kind[0] in only):
        for server in servers:
            server.start()
            try:
                settle()
                figures[server.name][key] = idle(loader, server, clients, 3, args.tls, login)
            finally:
                server.stop()
    return figures


def plain_kinds(args):
    kinds = [(f"full_{clients}", ("full", clients, args.users, args.seconds, []))
             for clients in (1, 50, 200)]
    kinds += [("login_50", ("login", 50, args.users, args.seconds, [])),
              ("login_cram_50", ("login", 50, args.users, args.seconds, ["--auth", "cram-md5"])),
              ("login_scram_50",
               ("login", 50, args.users, args.seconds, ["--auth", "scram-sha-256"])),
              ("retr_big", ("retr", 1, 1, 120, ["--user", "big", "--sessions", "3"]))]
    return kinds


def tls_kinds(args):
    implicit = ["--tls", "implicit"]
    kinds = [(f"full_{clients}", ("full", clients, args.users, args.seconds, implicit))
             for clients in (50, 200)]
    kinds += [(f"login_{clients}", ("login", clients, args.users, args.seconds, implicit))
              for clients in (50, 200)]
    kinds += [("stls_full_50", ("full", 50, args.users, args.seconds, ["--tls", "stls"])),
              ("login_plain_50",
               ("login", 50, args.users, args.seconds, implicit + ["--auth", "plain"])),
              ("handshake_50", ("handshake", 50, args.users, args.seconds, implicit)),
              ("retr_big", ("retr", 1, 1, 120, implicit + ["--user", "big", "--sessions", "3"]))]
    return kinds


def measure_ecdsa(servers, loader, args, runs):
    """Handshakes/s with an ECDSA P-256 certificate, on servers started anew with it."""
    ecdsa = make_certificate(args.work, "ecdsa")
    for server in servers:
        server.use_certificate(ecdsa)
        server.start()
    try:
        for number in range(args.rounds):
            for server in servers:
                settle()
                runs[server.name].setdefault("handshake_ecdsa_50", []).append(
                    load_server(server, loader, server.tls_port, "handshake", 50, args.users,
                                args.seconds, ["--tls", "implicit"], args.loaders))
            progress(f"round {number + 1}/{args.rounds}: handshake_ecdsa_50", servers, runs,
                     "handshake_ecdsa_50")
    finally:
        for server in servers:
            server.stop()


def progress(what, servers, runs, key):
    figures = ", ".join(
        f"{server.name} {runs[server.name][key][-1].get('sessions_per_s', 0):,.0f}/s "
        f"{runs[server.name][key][-1].get('mb_per_s', 0):,.0f} MB/s" for server in servers)
    print(f"{what}: {figures}", file=sys.stderr, flush=True)


def spread(runs):
    """Per figure, the lowest and highest value over the rounds."""
    return {key: (min(run.get(key, 0) for run in runs), max(run.get(key, 0) for run in runs))
            for key in runs[0]}


def openssl_speed(algorithm, cores):
    """Signatures per second `openssl speed` makes with algorithm on cores processes."""
    output = subprocess.run(PIN["server"] + ["openssl", "speed", "-seconds", "3", "-multi", str(cores), algorithm],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            timeout=120, check=False).stdout
    pattern = r"^rsa\s+2048 bits" if algorithm == "rsa2048" else r"^\s*256 bits ecdsa"
    lines = [line for line in output.splitlines() if re.match(pattern, line)]
    return float(lines[-1].split()[-2]) if lines else 0


def report(ours, theirs, args, spreads=None):
    rows = []
    spreads = spreads or {}

    def span(name, key, field):
        low, high = spreads.get(name, {}).get(key, {}).get(field, (0, 0))
        return f" [{low:,.0f}-{high:,.0f}]" if args.rounds > 1 and high else ""

    def row(label, key, field, unit, better="higher"):
        if key not in ours and key not in theirs:
            return
        a = ours.get(key, {}).get(field, 0)
        b = theirs.get(key, {}).get(field, 0)
        ratio = (a / b if better == "higher" else b / a) if a and b else 0
        rows.append((label, f"{a:,.1f} {unit}{span('quorel-pop3d', key, field)}",
                     f"{b:,.1f} {unit}{span('dovecot', key, field)}", f"{ratio:.2f}x"))

    if args.tls:
        report_tls(row, args)
    else:
        report_plain(row, args)
    width = max(len(r[0]) for r in rows)
    print(f"\n{'':{width}}  {'quorel-pop3d':>28}  {'dovecot':>28}  {'ratio (ours better >1)':>22}")
    for label, a, b, ratio in rows:
        print(f"{label:{width}}  {a:>28}  {b:>28}  {ratio:>22}")
    for name, figures in (("quorel-pop3d", ours), ("dovecot", theirs)):
        failed = [key for key, value in figures.items() if value.get("failed")]
        errors = {key: value.get("errors") for key, value in figures.items() if value.get("errors")}
        if failed or errors:
            print(f"{name}: runs with errors: {errors} failed: {failed}")


def report_tls(row, args):
    for clients in (50, 200):
        row(f"implicit-TLS full sessions/s, {clients} clients", f"full_{clients}",
            "sessions_per_s", "/s")
    for clients in (50, 200):
        row(f"TLS logins/s, {clients} clients", f"login_{clients}", "sessions_per_s", "/s")
    row("STLS full sessions/s, 50 clients", "stls_full_50", "sessions_per_s", "/s")
    row("PLAIN-over-TLS logins/s, 50 clients", "login_plain_50", "sessions_per_s", "/s")
    row("RSA 2048 handshakes/s, 50 clients", "handshake_50", "sessions_per_s", "/s")
    row("ECDSA P-256 handshakes/s, 50 clients", "handshake_ecdsa_50", "sessions_per_s", "/s")
    row("RETR of 50 MB over TLS, 1 client", "retr_big", "mb_per_s", "MB/s")
    for clients in (50, 200):
        row(f"latency p50, TLS full, {clients} clients", f"full_{clients}", "p50_us", "us",
            "lower")
        row(f"latency p99, TLS full, {clients} clients", f"full_{clients}", "p99_us", "us",
            "lower")
    row("PSS added by 2000 idle TLS sessions", "idle_2000", "pss_added_mb", "MB", "lower")
    row(f"idle TLS sessions held of {args.idle}", "idle_max", "alive", "")
    row(f"PSS added by {args.idle} idle TLS sessions", "idle_max", "pss_added_mb", "MB", "lower")
    row(f"errors in the {args.idle} idle TLS run", "idle_max", "errors", "", "lower")
    row(f"idle TLS sessions held before login of {args.idle}", "idle_max_greeted", "alive", "")
    row(f"PSS added by {args.idle} TLS sessions before login", "idle_max_greeted",
        "pss_added_mb", "MB", "lower")


def report_plain(row, args):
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
    row(f"idle sessions held before login of {args.idle}", "idle_max_greeted", "alive", "")


def report_limits(ours, theirs, cores, bare):
    """Handshakes/s of each server against the signatures/s of `openssl speed` on cores, and
    quorel-pop3d's against the bare TLS server's, the most the TLS library gives there."""
    print(f"\nopenssl speed on {cores} processes; handshakes/s of each server against it:")
    for key, algorithm in (("handshake_50", "rsa2048"), ("handshake_ecdsa_50", "ecdsap256")):
        if key not in ours:
            continue
        limit = openssl_speed(algorithm, cores)
        a = ours[key].get("sessions_per_s", 0)
        b = theirs.get(key, {}).get("sessions_per_s", 0)
        c = bare.get(key, {}).get("sessions_per_s", 0)
        if limit:
            print(f"  {algorithm}: {limit:,.0f} sign/s; quorel-pop3d {a / limit:.2f} of it, "
                  f"dovecot {b / limit:.2f}, the bare TLS server {c / limit:.2f}")
        if c:
            print(f"  {algorithm} certificate: the bare TLS server {c:,.0f} handshakes/s; "
                  f"quorel-pop3d {a / c:.2f} of it, dovecot {b / c:.2f}")
        # What the cores would give with the loaders keeping them busy all the time.
        for name, figures in (("quorel-pop3d", ours), ("the bare TLS server", bare)):
            cost = figures.get(key, {}).get("cpu_ms_per_session", 0)
            if cost and limit:
                full = cores * 1000 / cost
                print(f"  {algorithm} certificate: {name} {cost:.3f} ms of CPU a handshake, so "
                      f"{full:,.0f}/s on all {cores} cores, {full / limit:.2f} of openssl speed")


def pin_cores(server_cores):
    """Gives the servers the first server_cores cores this process may use and the loaders the
    rest, so that handshakes/s show what the servers' cores do rather than what the loaders
    leave them. Returns the servers' core count."""
    cores = sorted(os.sched_getaffinity(0))
    if not 0 < server_cores < len(cores):
        sys.exit(f"--server-cores needs 1 to {len(cores) - 1} of the {len(cores)} cores")
    listed = lambda part: ",".join(str(core) for core in part)
    PIN["server"] = ["taskset", "-c", listed(cores[:server_cores])]
    PIN["loader"] = ["taskset", "-c", listed(cores[server_cores:])]
    return server_cores


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--bare-tls-server", required=True)
    parser.add_argument("--users", type=int, default=2000)
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--rounds", type=int, default=3,
                        help="load runs per figure and server; the median is reported")
    parser.add_argument("--threads", type=int, default=0,
                        help="worker threads of quorel-pop3d (0: its default)")
    parser.add_argument("--tls", action="store_true",
                        help="the figures over TLS (implicit, STLS, handshakes) instead")
    parser.add_argument("--loaders", type=int, default=8,
                        help="with --tls, load processes run side by side for each figure")
    parser.add_argument("--server-cores", type=int, default=0,
                        help="run both servers on this many cores and the loaders on the "
                             "others (quorel-pop3d gets as many workers); 0: no pinning")
    parser.add_argument("--only", default="",
                        help="comma-separated figures to measure (full_50, login_cram_50, "
                             "idle_2000, idle_max, idle_max_greeted, ...)")
    args = parser.parse_args()
    if args.server_cores:
        pinned = pin_cores(args.server_cores)
        args.threads = args.threads or pinned
    work = tempfile.mkdtemp(prefix="pop3-bench-")
    os.chmod(work, 0o755)
    args.work = work
    try:
        dataset = Dataset(work, max(args.users, args.idle, 2000))
        ours = QuorelServer(args.server, dataset, args.threads)
        theirs = DovecotServer(dataset, work)
        cores = args.server_cores or args.threads or os.cpu_count() or 1
        bare = BareTlsServer(args.bare_tls_server, cores) if args.tls else None
        figures = measure([ours, theirs], args.loader, args, bare)
        report(figures[ours.name], figures[theirs.name], args, figures["spread"])
        if args.tls:
            report_limits(figures[ours.name], figures[theirs.name], cores,
                          figures.get(bare.name, {}))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
