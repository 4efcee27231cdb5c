#!/usr/bin/env bash
# Benchmark: quorel-pop3d against Dovecot's POP3 server, both on loopback, same accounts,
# same messages, same load, in one run; prints every figure and the ratios.
#   bench/pop3_vs_dovecot.sh [--users N] [--idle N] [--seconds S] [--rounds N] [--threads N]
#                            [--tls [--loaders N]] [--server-cores N] [--only FIGURES]
# --tls: the same over TLS (implicit and STLS, one certificate for both servers, made by
# openssl for the run), and handshakes/s against `openssl speed` on the servers' cores and
# against a bare TLS server there (the TLS library with nothing around it).
# --server-cores N: both servers on N cores, the load programs on the others (the handshake
# figure then shows what the servers' cores do, not what the load left them).
# Installs Dovecot's POP3 server from Debian (its system service is not used), builds a
# release quorel-pop3d, the load program and the bare TLS server in build-bench/, and needs
# root (Dovecot runs its mail processes as the dovecot user).
set -euo pipefail
cd "$(dirname "$0")/.."
QK_EXTRA_PACKAGES="dovecot-pop3d procps openssl util-linux" scripts/bootstrap

# shellcheck source=bench/build-bench.sh
. bench/build-bench.sh
bench_build_programs
# Every idle session is a socket on each side, and a logged-in session of ours also holds its
# maildrop's folder and lock file.
bench_raise_descriptor_limit "10 000 idle sessions need more"
exec python3 bench/pop3_vs_dovecot.py --server build-bench/src/app/quorel-pop3d \
  --loader build-bench/bench/pop3_load --bare-tls-server build-bench/bench/bare_tls_server "$@"
