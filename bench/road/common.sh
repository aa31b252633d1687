# Shared by ab and syscalls: builds loadgen from ../shared/perf and writes a
# kestrel configuration with free-ish loopback ports.
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$WORK"' EXIT
LOADGEN=$WORK/loadgen
cc -O2 -o "$LOADGEN" "$ROOT/../shared/perf/loadgen.c" -lssl -lcrypto
# config FILE HEALTH UDP RECEIVER
config() {
  printf 'service:\n  port: %s\nport_diag: %s\nport_swv: %s\ntimeout_in_seconds: 3600\nhold_down_in_seconds: 0\nout_endpoint: http://127.0.0.1:%s/status\nlogging:\n  stdout_level: error\nchainmonitoring:\n  service: kestrel\n  spool_directory: %s\n  flush_interval: 5s\n' \
    "$2" "$3" $(($3 + 1)) "$4" "$WORK" > "$1"
}
