#!/usr/bin/env bash
# Benchmark: HAProxy (TCP mode, PROXY v2 where the server takes it) in front of 1, 2 and 4
# quorel-pop3d processes on one mailbox root, against one process reached directly, in one
# run; full sessions/s and logins/s, plain and implicit TLS, with the ratios.
#   bench/pop3_scaling.sh [--users N] [--clients N] [--seconds S] [--rounds N]
#                         [--cores-per-server N] [--haproxy-cores N] [--loaders N]
# Installs HAProxy from Debian (its system service is not used) and builds a release
# quorel-pop3d and the load program in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
QK_EXTRA_PACKAGES="haproxy util-linux openssl" scripts/bootstrap

# shellcheck source=bench/build-bench.sh
. bench/build-bench.sh
bench_build_programs
# Each session through HAProxy is two sockets there, and a logged-in one holds its socket,
# the maildrop's folder and its lock file in the server.
bench_raise_descriptor_limit "many sessions need more"
exec python3 bench/pop3_scaling.py --server build-bench/src/app/quorel-pop3d \
  --loader build-bench/bench/pop3_load "$@"
