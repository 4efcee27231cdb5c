#!/usr/bin/env bash
# Benchmark: quorel-pop3d against Dovecot's POP3 server, both on loopback, same accounts,
# same messages, same load, in one run; prints every figure and the ratios.
#   bench/pop3_vs_dovecot.sh [--users N] [--idle N] [--seconds S] [--rounds N] [--threads N]
#                            [--tls [--loaders N]] [--server-cores N] [--only FIGURES]
# --tls: the same over TLS (implicit and STLS, one certificate for both servers, made by
# openssl for the run), and handshakes/s against `openssl speed` on the servers' cores.
# --server-cores N: both servers on N cores, the load programs on the others (the handshake
# figure then shows what the servers' cores do, not what the load left them).
# Installs Dovecot's POP3 server from Debian (its system service is not used), builds a
# release quorel-pop3d and the load program in build-bench/, and needs root (Dovecot runs
# its mail processes as the dovecot user).
set -euo pipefail
cd "$(dirname "$0")/.."
QK_EXTRA_PACKAGES="dovecot-pop3d procps openssl util-linux" scripts/bootstrap

generator=()
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S . -B build-bench "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target quorel-pop3d pop3_load -j "$(($(nproc) < 8 ? $(nproc) : 8))"

# Every idle session is a socket on each side, and a logged-in session of ours also holds its
# maildrop's folder: 10 000 idle sessions need more than a common hard limit of 20 000. Root
# may raise it where the machine grants that.
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt 65536 ]; then
  ulimit -Hn 65536 2>/dev/null ||
    echo "note: the descriptor limit stays at $(ulimit -Hn); 10 000 idle sessions need more" >&2
fi
ulimit -n "$(ulimit -Hn)"
exec python3 bench/pop3_vs_dovecot.py --server build-bench/src/app/quorel-pop3d \
  --loader build-bench/bench/pop3_load "$@"
