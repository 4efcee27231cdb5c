# Sourced by the benchmark scripts: builds a release quorel-pop3d, the load program and the
# bare TLS server in build-bench/ and raises the descriptor limit as far as the machine lets
# it (note: why).
#   bench_build_programs
#   bench_raise_descriptor_limit "why more descriptors are needed"

bench_build_programs() {
  local generator=()
  if command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  cmake -S . -B build-bench "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    >/dev/null
  cmake --build build-bench --target quorel-pop3d pop3_load bare_tls_server -j "$(($(nproc) < 8 ? $(nproc) : 8))"
}

bench_raise_descriptor_limit() {
  # Root may raise the hard limit where the machine grants that.
  if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt 65536 ]; then
    ulimit -Hn 65536 2>/dev/null ||
      echo "note: the descriptor limit stays at $(ulimit -Hn); $1" >&2
  fi
  ulimit -n "$(ulimit -Hn)"
}
