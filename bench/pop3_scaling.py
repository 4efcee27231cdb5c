#!/usr/bin/env python3
"""How quorel-pop3d scales out: HAProxy in TCP mode in front of 1, 2 and 4 server processes on
one mailbox root, against one process reached directly, in one run.

Every process serves the same root and accounts (userNNNN / pw, 20 messages of 4 KiB each), so
that a maildrop may be opened by any of them and their maildrop locks keep each one to one
session at a time across them all. HAProxy passes the client's address on with PROXY v2 when
the server takes it (--proxy-protocol in `quorel-pop3d --help`), else forwards plain TCP. Each
server process runs pinned to cores of its own, HAProxy to its own, the load programs to the
rest, so that a process added brings its cores with it as a host added would. Figures: full
sessions/s and logins/s, plain and implicit TLS (RSA 2048, no session resumption), the median
over the rounds. Started by bench/pop3_scaling.sh, which installs HAProxy and builds the
programs. Only loopback is used; every load run is bounded in count and time.
"""

import argparse
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from pop3_vs_dovecot import (PASSWORD, free_port, load, make_certificate, median_figures,
                             message_lines, settle, wait_for_port, write)

MESSAGES_PER_USER = 20
MESSAGE_SIZE = 4096
PROCESS_COUNTS = (1, 2, 4)


def make_store(work, users):
    """The root (every maildrop hard-linked to the same messages) and the accounts file."""
    master = os.path.join(work, "master")
    os.makedirs(master)
    messages = []
    for k in range(MESSAGES_PER_USER):
        messages.append(os.path.join(master, f"{k:02d}.MSG"))
        write(messages[-1], message_lines(MESSAGE_SIZE, k))
    root = os.path.join(work, "root")
    names = [f"user{i:04d}" for i in range(users)]
    for name in names:
        folder = os.path.join(root, name)
        os.makedirs(folder)
        for message in messages:
            os.link(message, os.path.join(folder, os.path.basename(message)))
    accounts = os.path.join(work, "accounts")
    write(accounts, "".join(f"{name}:{PASSWORD}\n" for name in names).encode(), 0o600)
    return root, accounts


def wait_for_listener(listener, port, timeout=30):
    """Until the listener's program listens on the loopback port: a port that expects a PROXY
    header first cannot be probed by connecting."""
    process = listener.process
    deadline = time.monotonic() + timeout
    wanted = f"0100007F:{port:04X}"
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[3]} ended at its start:\n" + listener.error_text())
        with open("/proc/net/tcp") as f:
            for line in f:
                fields = line.split()
                if len(fields) > 3 and fields[1] == wanted and fields[3] == "0A":
                    return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def pinned(cores, args):
    return ["taskset", "-c", ",".join(str(core) for core in cores), *args]


def takes_proxy_header(binary):
    usage = subprocess.run([binary, "--help"], stdout=subprocess.PIPE, text=True,
                           check=False).stdout
    return "--proxy-protocol" in usage


class Listener:
    """A program pinned to cores that serves plain POP3 on port and implicit TLS on tls_port."""

    def __init__(self, cores, proxied):
        self.cores = cores
        self.proxied = proxied
        self.port = free_port()
        self.tls_port = free_port()
        self.process = None

    def launch(self, args):
        # A file, not a pipe read only at the end: a full pipe would hold the program back.
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(pinned(self.cores, args), stdout=subprocess.DEVNULL,
                                        stderr=self.errors)
        wait_for_listener(self, self.port)
        wait_for_listener(self, self.tls_port)

    def error_text(self):
        """The end of what the program wrote on stderr."""
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")[-2000:]

    def cpu_seconds(self):
        """User and system time the program has used so far."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(60)
        if self.process and self.process.returncode not in (0, -signal.SIGTERM):
            sys.stderr.write(self.error_text())


class ServerProcess(Listener):
    """One quorel-pop3d."""

    def __init__(self, binary, store, certificate, cores, proxied):
        super().__init__(cores, proxied)
        self.binary = binary
        self.root, self.accounts = store
        self.certificate = certificate

    def start(self):
        tls_listener = f"{self.tls_port}:implicit" + (":proxy" if self.proxied else "")
        args = [self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--root", self.root,
                "--accounts", self.accounts, "--no-demo-account", "--tls", "explicit",
                "--listen", tls_listener, "--cert", self.certificate[0],
                "--key", self.certificate[1], "--threads", str(max(2, len(self.cores)))]
        if self.proxied:
            args += ["--proxy-protocol", "--proxy-from", "127.0.0.1"]
        self.launch(args)


class Balancer(Listener):
    """HAProxy in TCP mode: one frontend per port kind, least connections to the servers."""

    def __init__(self, work, name, servers, cores, proxied):
        super().__init__(cores, proxied)
        self.work = os.path.join(work, name)
        os.makedirs(self.work)
        self.servers = servers

    def write_config(self):
        option = " send-proxy-v2" if self.proxied else ""
        # Two descriptors a connection, within the limit HAProxy inherits.
        maxconn = min(20000, (resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 200) // 2)

        def backend(name, port_of):
            lines = [f"backend {name}", "  balance leastconn"]
            lines += [f"  server s{i} 127.0.0.1:{port_of(server)}{option}"
                      for i, server in enumerate(self.servers)]
            return "\n".join(lines)

        config = os.path.join(self.work, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(f"""global
  maxconn {maxconn}
  nbthread {len(self.cores)}

defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s

frontend pop3
  bind 127.0.0.1:{self.port}
  default_backend pop3

frontend pop3s
  bind 127.0.0.1:{self.tls_port}
  default_backend pop3s

{backend("pop3", lambda server: server.port)}

{backend("pop3s", lambda server: server.tls_port)}
""")
        return config

    def start(self):
        config = self.write_config()
        subprocess.run(["haproxy", "-c", "-q", "-f", config], check=True)
        self.launch(["haproxy", "-db", "-f", config])


class Setup:
    """What one configuration runs: a server reached directly, or HAProxy and count servers."""

    def __init__(self, name, servers, balancer=None):
        self.name = name
        self.servers = servers
        self.balancer = balancer

    def ports(self):
        front = self.balancer or self.servers[0]
        return front.port, front.tls_port

    def start(self):
        for server in self.servers:
            server.start()
        if self.balancer:
            self.balancer.start()
        wait_for_port(self.ports()[0])

    def cpu_seconds(self):
        """The servers' CPU time so far, and HAProxy's."""
        return (sum(server.cpu_seconds() for server in self.servers),
                self.balancer.cpu_seconds() if self.balancer else 0)

    def stop(self):
        if self.balancer:
            self.balancer.stop()
        for server in self.servers:
            server.stop()


def cores_plan(args):
    """Cores for each server slot, HAProxy and the loaders, from the cores this process may use."""
    available = sorted(os.sched_getaffinity(0))
    per = args.cores_per_server
    needed = per * max(PROCESS_COUNTS) + args.haproxy_cores + 1
    if len(available) < needed:
        sys.exit(f"pop3_scaling: needs {needed} cores ({per} per server for "
                 f"{max(PROCESS_COUNTS)} servers, {args.haproxy_cores} for HAProxy, one or more "
                 f"for the load); {len(available)} available. Lower --cores-per-server.")
    servers = [available[i * per:(i + 1) * per] for i in range(max(PROCESS_COUNTS))]
    start = per * max(PROCESS_COUNTS)
    haproxy = available[start:start + args.haproxy_cores]
    loaders = available[start + args.haproxy_cores:]
    return servers, haproxy, loaders


KINDS = (
    ("full", "full", []),
    ("login", "login", []),
    ("tls_full", "full", ["--tls", "implicit"]),
    ("tls_login", "login", ["--tls", "implicit"]),
)


def measure(setups, loader_cores, loader, args):
    """Every figure of every configuration. All run at once, idle but for the one under load;
    the load runs take turns between them, round after round, so that what else the machine
    does falls on all alike."""
    runs = {setup.name: {} for setup in setups}
    os.sched_setaffinity(0, loader_cores)  # the load programs inherit it
    started = []
    try:
        for setup in setups:
            setup.start()
            started.append(setup)
        # Every maildrop once, so that all figures are served from the page cache, then a
        # short run through every configuration for the first-time work of each process.
        load(loader, setups[0].ports()[0], "full", 50, args.users, 120,
             ["--sessions", str(args.users)])
        for setup in setups:
            for extra in ([], ["--tls", "implicit"]):
                settle()
                port = setup.ports()[1 if extra else 0]
                load(loader, port, "login", args.clients, args.users, 1, extra, args.loaders)
        for number in range(args.rounds):
            for key, mode, extra in KINDS:
                for setup in setups:
                    settle()
                    port = setup.ports()[1 if extra else 0]
                    before, start = setup.cpu_seconds(), time.monotonic()
                    figures = load(loader, port, mode, args.clients, args.users, args.seconds,
                                   extra, args.loaders)
                    after, elapsed = setup.cpu_seconds(), time.monotonic() - start
                    # Cores kept busy, to tell which side was the limit.
                    figures["server_cores"] = (after[0] - before[0]) / elapsed
                    figures["haproxy_cores"] = (after[1] - before[1]) / elapsed
                    runs[setup.name].setdefault(key, []).append(figures)
                    failed = figures.get("errors") or figures.get("failed")
                    print(f"round {number + 1}/{args.rounds} {key} {setup.name}: "
                          f"{figures.get('sessions_per_s', 0):,.0f}/s{' errors' if failed else ''}",
                          file=sys.stderr, flush=True)
    finally:
        for setup in started:
            setup.stop()
    medians = {name: {key: median_figures(values) for key, values in kinds.items()}
               for name, kinds in runs.items()}
    spreads = {name: {key: (min(run.get("sessions_per_s", 0) for run in values),
                            max(run.get("sessions_per_s", 0) for run in values))
                      for key, values in kinds.items()}
               for name, kinds in runs.items()}
    return medians, spreads


def report(setups, figures, spreads, args, proxied):
    base = figures[setups[0].name]
    columns = (("full", "full sessions/s"), ("login", "logins/s"),
               ("tls_full", "TLS full sessions/s"), ("tls_login", "TLS logins/s"))
    print(f"\n{args.clients} clients, {args.users} maildrops of {MESSAGES_PER_USER} x "
          f"{MESSAGE_SIZE // 1024} KiB, {args.cores_per_server} cores per server process, "
          f"HAProxy {'with PROXY v2' if proxied else 'forwarding plain TCP'} on "
          f"{args.haproxy_cores} cores; median of {args.rounds} rounds of {args.seconds:g} s; "
          f"ratio against {setups[0].name}")
    width = max(len(setup.name) for setup in setups)
    print(f"{'':{width}}" + "".join(f"  {label:>26}" for _, label in columns))
    for setup in setups:
        cells = []
        for key, _ in columns:
            value = figures[setup.name].get(key, {}).get("sessions_per_s", 0)
            reference = base.get(key, {}).get("sessions_per_s", 0)
            ratio = value / reference if reference else 0
            cells.append(f"{value:,.0f} ({ratio:.2f}x)")
        print(f"{setup.name:{width}}" + "".join(f"  {cell:>26}" for cell in cells))
    print(f"\nlowest and highest of the {args.rounds} rounds, sessions/s:")
    for setup in setups:
        cells = [f"{low:,.0f}-{high:,.0f}" for low, high in
                 (spreads[setup.name].get(key, (0, 0)) for key, _ in columns)]
        print(f"{setup.name:{width}}" + "".join(f"  {cell:>26}" for cell in cells))
    print("\ncores busy during each figure, all servers / HAProxy (median):")
    for setup in setups:
        cells = [f"{figures[setup.name].get(key, {}).get('server_cores', 0):.1f} / "
                 f"{figures[setup.name].get(key, {}).get('haproxy_cores', 0):.1f}"
                 for key, _ in columns]
        print(f"{setup.name:{width}}" + "".join(f"  {cell:>26}" for cell in cells))
    print("\np99 latency of a full session, us (plain / TLS):")
    for setup in setups:
        mine = figures[setup.name]
        print(f"  {setup.name:{width}}  {mine.get('full', {}).get('p99_us', 0):,.0f} / "
              f"{mine.get('tls_full', {}).get('p99_us', 0):,.0f}")
    for setup in setups:
        errors = {key: value.get("errors") for key, value in figures[setup.name].items()
                  if value.get("errors") or value.get("failed")}
        if errors:
            print(f"{setup.name}: runs with errors: {errors}")


def load_average():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--users", type=int, default=2000)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=2,
                        help="load runs per figure and configuration; the median is reported")
    parser.add_argument("--cores-per-server", type=int, default=2)
    parser.add_argument("--haproxy-cores", type=int, default=2)
    parser.add_argument("--loaders", type=int, default=4,
                        help="load processes run side by side for each figure")
    args = parser.parse_args()
    if args.users < args.clients:
        sys.exit("pop3_scaling: every client needs maildrops of its own: --users at least "
                 "--clients")
    servers_cores, haproxy_cores, loader_cores = cores_plan(args)
    proxied = takes_proxy_header(args.server)
    start_load = load_average()
    work = tempfile.mkdtemp(prefix="pop3-scaling-")
    try:
        store = make_store(work, args.users)
        certificate = make_certificate(work, "rsa")
        setups = [Setup("1 process, direct",
                        [ServerProcess(args.server, store, certificate, servers_cores[0], False)])]
        for count in PROCESS_COUNTS:
            servers = [ServerProcess(args.server, store, certificate, servers_cores[i], proxied)
                       for i in range(count)]
            setups.append(Setup(f"HAProxy + {count} process{'es' if count > 1 else ''}", servers,
                                Balancer(work, f"haproxy-{count}", servers, haproxy_cores, proxied)))
        figures, spreads = measure(setups, loader_cores, args.loader, args)
        report(setups, figures, spreads, args, proxied)
        print(f"\nload average (1, 5, 15 min) at the start: {start_load}, at the end: "
              f"{load_average()}, on {os.cpu_count()} cores: other work of the machine shows here")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
