#!/usr/bin/env bash
# A local S3-compatible server for the s3 tests and benchmarks: Swift with its
# s3api middleware on 127.0.0.1, one replica, everything in a temporary
# folder, memcached beside it.
#
# Sourced (scripts/test does this): starts the server, exports
#   KESTRUNE_S3_ENDPOINT  http://127.0.0.1:PORT
#   KESTRUNE_S3_ACCESS_KEY, KESTRUNE_S3_SECRET_KEY, KESTRUNE_S3_BUCKET
# and appends its stop command to the caller's `cleanup` array.
# Run as a command:  tests/servers/s3.sh run -- COMMAND [ARGS...]
#   starts the server, runs the command with the variables exported, stops
#   the server and exits with the command's status.

KR_S3_PIDS=()
KR_S3_DIR=

kr_s3_fail() {
  echo "s3 test server: $*" >&2
  if [[ -n "${KR_S3_DIR:-}" ]]; then
    for log in "$KR_S3_DIR"/log/*.log; do
      [[ -s "$log" ]] || continue
      echo "--- $(basename "$log") (last lines)" >&2
      tail -n 15 "$log" >&2
    done
  fi
  return 1
}

# Five distinct ports that are free now.
kr_s3_free_ports() {
  /usr/bin/python3 -c '
import socket
socks = [socket.socket() for _ in range(5)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))'
}

# Each server runs in its own session: Swift signals its whole process group
# when it stops, which must never reach the shell that started it.
kr_s3_spawn() {
  local name=$1
  shift
  setsid "$@" >"$KR_S3_DIR/log/$name.log" 2>&1 </dev/null &
  KR_S3_PIDS+=("$!")
}

kr_s3_stop() {
  local pid
  for pid in "${KR_S3_PIDS[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${KR_S3_PIDS[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  KR_S3_PIDS=()
  if [[ -n "${KR_S3_DIR:-}" && -d "$KR_S3_DIR" ]]; then rm -rf "$KR_S3_DIR"; fi
  KR_S3_DIR=
}

kr_s3_server_conf() {  # name port
  cat <<EOF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $2
devices = $KR_S3_DIR/srv
mount_check = false
swift_dir = $KR_S3_DIR/etc
user = root
workers = 2
log_level = WARNING

[pipeline:main]
pipeline = $1-server

[app:$1-server]
use = egg:swift#$1
EOF
}

kr_s3_start() {
  local tool
  for tool in swift-proxy-server swift-account-server swift-container-server swift-object-server \
    memcached curl setsid /usr/bin/python3; do
    command -v "$tool" >/dev/null || { kr_s3_fail "missing $tool (scripts/install-deps installs it)"; return 1; }
  done
  [[ -r /etc/swift/swift.conf ]] || { kr_s3_fail "missing /etc/swift/swift.conf (package swift)"; return 1; }

  KR_S3_PIDS=()
  KR_S3_DIR=$(mktemp -d /tmp/kestrune-s3.XXXXXX) || { kr_s3_fail "cannot create a temporary folder"; return 1; }
  mkdir -p "$KR_S3_DIR"/{etc,log,srv/d1,run}
  local proxy account container object cache ports
  ports=$(kr_s3_free_ports) || { kr_s3_fail "no free ports"; return 1; }
  read -r proxy account container object cache <<<"$ports"

  kr_s3_server_conf account "$account" >"$KR_S3_DIR/etc/account-server.conf"
  kr_s3_server_conf container "$container" >"$KR_S3_DIR/etc/container-server.conf"
  kr_s3_server_conf object "$object" >"$KR_S3_DIR/etc/object-server.conf"
  kr_s3_spawn memcached memcached -u root -l 127.0.0.1 -p "$cache" -U 0 -m 64
  kr_s3_spawn account swift-account-server "$KR_S3_DIR/etc/account-server.conf"
  kr_s3_spawn container swift-container-server "$KR_S3_DIR/etc/container-server.conf"
  kr_s3_spawn object swift-object-server "$KR_S3_DIR/etc/object-server.conf"

  # One process builds all three rings: each swift-ring-builder call costs
  # seconds of start-up. The storage servers need no ring to start, so they
  # load meanwhile; the proxy does.
  /usr/bin/python3 - "$KR_S3_DIR/etc" "$account" "$container" "$object" >"$KR_S3_DIR/log/rings.log" 2>&1 <<'PY' ||
import sys
from swift.common.ring import RingBuilder
folder = sys.argv[1]
for name, port in zip(("account", "container", "object"), sys.argv[2:5]):
    builder = RingBuilder(4, 1, 0)
    builder.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": int(port),
                     "device": "d1", "weight": 1, "meta": ""})
    builder.rebalance()
    builder.get_ring().save(f"{folder}/{name}.ring.gz")
PY
    { kr_s3_fail "building the rings failed"; return 1; }

  cat >"$KR_S3_DIR/etc/proxy-server.conf" <<EOF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $proxy
swift_dir = $KR_S3_DIR/etc
user = root
workers = 2
log_level = WARNING

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true

[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:healthcheck]
use = egg:swift#healthcheck
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$cache
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:s3api]
use = egg:swift#s3api
location = us-east-1
[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin
[filter:copy]
use = egg:swift#copy
[filter:slo]
use = egg:swift#slo
[filter:dlo]
use = egg:swift#dlo
EOF

  kr_s3_spawn proxy swift-proxy-server "$KR_S3_DIR/etc/proxy-server.conf"

  local base="http://127.0.0.1:$proxy" up=
  for _ in $(seq 300); do
    if curl -fsS -o /dev/null "$base/healthcheck" 2>/dev/null; then
      up=1
      break
    fi
    kill -0 "${KR_S3_PIDS[-1]}" 2>/dev/null || { kr_s3_fail "the proxy stopped while starting"; return 1; }
    sleep 0.1
  done
  [[ -n $up ]] || { kr_s3_fail "the proxy did not answer on $base within 30 s"; return 1; }

  # The bucket is a Swift container, created through Swift's own API.
  local headers token url
  headers=$(curl -fsS -D - -o /dev/null -H "X-Auth-User: test:tester" -H "X-Auth-Key: testing" "$base/auth/v1.0") ||
    { kr_s3_fail "logging in to the proxy failed"; return 1; }
  token=$(printf '%s\n' "$headers" | tr -d '\r' | sed -n 's/^[Xx]-[Aa]uth-[Tt]oken: //p')
  url=$(printf '%s\n' "$headers" | tr -d '\r' | sed -n 's/^[Xx]-[Ss]torage-[Uu]rl: //p')
  [[ -n $token && -n $url ]] || { kr_s3_fail "the proxy gave no token"; return 1; }
  local ok=
  for _ in $(seq 50); do
    if curl -fsS -o /dev/null -X PUT -H "X-Auth-Token: $token" "$url/kestrune-test" 2>/dev/null &&
      curl -fsS -o /dev/null -H "X-Auth-Token: $token" "$url/kestrune-test" 2>/dev/null; then
      ok=1
      break
    fi
    sleep 0.2
  done
  [[ -n $ok ]] || { kr_s3_fail "creating the test bucket failed"; return 1; }

  export KESTRUNE_S3_ENDPOINT=$base
  export KESTRUNE_S3_ACCESS_KEY=test:tester
  export KESTRUNE_S3_SECRET_KEY=testing
  export KESTRUNE_S3_BUCKET=kestrune-test
  export KESTRUNE_S3_REGION=us-east-1
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -uo pipefail
  if [[ "${1:-}" != run || "${2:-}" != -- || $# -lt 3 ]]; then
    echo "usage: $0 run -- COMMAND [ARGS...]" >&2
    exit 2
  fi
  shift 2
  trap kr_s3_stop EXIT
  trap 'exit 130' INT TERM
  kr_s3_start || exit 1
  "$@"
  exit $?
else
  cleanup+=("kr_s3_stop")
  kr_s3_start || return 1
fi
