#!/usr/bin/env bash
# A display for the window tests: Xvfb on a free display number, a D-Bus
# session bus of its own (never an auto-launched one) and the XDG_* folders in
# a temporary folder, so that the program under test shares nothing with the
# user's session.
#
# Sourced (scripts/test does this): starts both, exports DISPLAY,
# DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME,
# XDG_CACHE_HOME, XDG_STATE_HOME, NO_AT_BRIDGE, WEBKIT_DISABLE_DMABUF_RENDERER and KESTRUNE_DISPLAY_DIR, and appends its
# stop command to the caller's `cleanup` array.
# Run as a command:  tests/servers/display.sh run -- COMMAND [ARGS...]

KR_DISPLAY_PIDS=()
KR_DISPLAY_DIR=

kr_display_fail() {
  echo "display for tests: $*" >&2
  if [[ -n "${KR_DISPLAY_DIR:-}" ]]; then
    for log in "$KR_DISPLAY_DIR"/*.log; do
      [[ -s "$log" ]] || continue
      echo "--- $(basename "$log") (last lines)" >&2
      tail -n 15 "$log" >&2
    done
  fi
  return 1
}

kr_display_stop() {
  local pid
  for pid in "${KR_DISPLAY_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${KR_DISPLAY_PIDS[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  KR_DISPLAY_PIDS=()
  if [[ -n "${KR_DISPLAY_DIR:-}" && -d "$KR_DISPLAY_DIR" ]]; then rm -rf "$KR_DISPLAY_DIR"; fi
  KR_DISPLAY_DIR=
}

kr_display_start() {
  local tool
  for tool in Xvfb dbus-daemon; do
    command -v "$tool" >/dev/null || { kr_display_fail "missing $tool (scripts/install-deps installs it)"; return 1; }
  done
  KR_DISPLAY_DIR=$(mktemp -d /tmp/kestrune-display.XXXXXX) || { kr_display_fail "cannot create a temporary folder"; return 1; }
  mkdir -p "$KR_DISPLAY_DIR"/{runtime,config,data,cache,state}
  chmod 700 "$KR_DISPLAY_DIR/runtime"

  # Xvfb picks a free display number and writes it to the descriptor.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
    3>"$KR_DISPLAY_DIR/display" >"$KR_DISPLAY_DIR/xvfb.log" 2>&1 </dev/null &
  KR_DISPLAY_PIDS+=("$!")
  local number=
  for _ in $(seq 100); do
    number=$(tr -dc '0-9' <"$KR_DISPLAY_DIR/display" 2>/dev/null)
    [[ -n $number ]] && break
    kill -0 "${KR_DISPLAY_PIDS[-1]}" 2>/dev/null || { kr_display_fail "Xvfb stopped while starting"; return 1; }
    sleep 0.1
  done
  [[ -n $number ]] || { kr_display_fail "Xvfb gave no display number within 10 s"; return 1; }

  local bus="$KR_DISPLAY_DIR/runtime/bus"
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$bus" \
    >"$KR_DISPLAY_DIR/dbus.log" 2>&1 </dev/null &
  KR_DISPLAY_PIDS+=("$!")
  for _ in $(seq 100); do
    [[ -S $bus ]] && break
    kill -0 "${KR_DISPLAY_PIDS[-1]}" 2>/dev/null || { kr_display_fail "the session bus stopped while starting"; return 1; }
    sleep 0.1
  done
  [[ -S $bus ]] || { kr_display_fail "the session bus did not start within 10 s"; return 1; }

  export DISPLAY=":$number"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus"
  unset WAYLAND_DISPLAY
  # No accessibility bus runs here; without this GTK warns about it.
  export NO_AT_BRIDGE=1
  # Xvfb has no DRI3: WebKit's DMA-BUF renderer would leave the window white.
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  export XDG_RUNTIME_DIR="$KR_DISPLAY_DIR/runtime"
  export XDG_CONFIG_HOME="$KR_DISPLAY_DIR/config"
  export XDG_DATA_HOME="$KR_DISPLAY_DIR/data"
  export XDG_CACHE_HOME="$KR_DISPLAY_DIR/cache"
  export XDG_STATE_HOME="$KR_DISPLAY_DIR/state"
  export KESTRUNE_DISPLAY_DIR="$KR_DISPLAY_DIR"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -uo pipefail
  if [[ "${1:-}" != run || "${2:-}" != -- || $# -lt 3 ]]; then
    echo "usage: $0 run -- COMMAND [ARGS...]" >&2
    exit 2
  fi
  shift 2
  trap kr_display_stop EXIT
  trap 'exit 130' INT TERM
  kr_display_start || exit 1
  "$@"
  exit $?
else
  cleanup+=("kr_display_stop")
  kr_display_start || return 1
fi
