#!/usr/bin/env python3
"""Full POP3 sessions/s of quorel-pop3d with its default guard attached against the same
server with --no-guard, in one run, and the ratio of the medians.

    bench/pop3_guard.py --server build/src/app/quorel-pop3d --loader build/bench/pop3_load
        [--users N] [--seconds S] [--rounds N] [--clients 1,50,200]

Both servers share one set of maildrops and accounts and run side by side; the load runs
take turns between them, round after round, so that what else the machine does falls on
both alike. Only loopback is used; every load run is bounded in count and time.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pop3_vs_dovecot as bench  # noqa: E402


class Server(bench.QuorelServer):
    def __init__(self, binary, root, accounts, name, extra):
        self.binary = binary
        self.root, self.accounts = root, accounts
        self.threads = 0
        self.port = bench.free_port()
        self.process = None
        self.name = name
        self.extra = extra

    def start(self):
        args = [self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--root", self.root,
                "--accounts", self.accounts, "--no-demo-account", *self.extra]
        # The guard logs nothing for logins it admits; the log goes nowhere either way.
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bench.wait_for_port(self.port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--users", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--clients", default="1,50,200")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="pop3-guard-bench-")
    os.chmod(work, 0o755)
    try:
        dataset = bench.Dataset(work, args.users)
        root, accounts = dataset.quorel_root()
        servers = [Server(args.server, root, accounts, "guard", []),
                   Server(args.server, root, accounts, "no guard", ["--no-guard"])]
        clients = [int(c) for c in args.clients.split(",")]
        runs = {server.name: {c: [] for c in clients} for server in servers}
        for server in servers:
            server.start()
        try:
            for server in servers:
                bench.load(args.loader, server.port, "full", 50, args.users, 120,
                           ["--sessions", str(args.users)])
            for _ in range(args.rounds):
                for c in clients:
                    for server in servers:
                        bench.settle()
                        runs[server.name][c].append(
                            bench.load(args.loader, server.port, "full", c, args.users,
                                       args.seconds))
        finally:
            for server in servers:
                server.stop()
        print(f"full sessions/s, median of {args.rounds} rounds")
        for c in clients:
            guard = bench.median_figures(runs["guard"][c])
            none = bench.median_figures(runs["no guard"][c])
            a = guard.get("sessions_per_s", 0)
            b = none.get("sessions_per_s", 0)
            pairs = list(zip(runs["guard"][c], runs["no guard"][c]))
            rounds = [f"{r.get('sessions_per_s', 0):.0f}/{s.get('sessions_per_s', 0):.0f}"
                      for r, s in pairs]
            # The two runs of one round are neighbours in time: their ratio shakes less than
            # the medians do when the machine's load changes between rounds.
            ratios = sorted(r.get("sessions_per_s", 0) / s["sessions_per_s"]
                            for r, s in pairs if s.get("sessions_per_s"))
            paired = ratios[len(ratios) // 2] if ratios else 0
            print(f"{c:4d} clients: guard={a:,.1f} no guard={b:,.1f} ratio={a / b if b else 0:.3f}x"
                  f" median round ratio={paired:.3f}x"
                  f"  errors={guard.get('errors', 0):.0f}/{none.get('errors', 0):.0f}"
                  f"  rounds (guard/none): {' '.join(rounds)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
