# Shared pieces of the tests that run the real pexora-companion on a virtual display (sourced;
# CTest runs them under xvfb-run and dbus-run-session): a temporary folder with a temporary
# user, polling, the status window's state, and a development checkout that makes the shell
# start a given program as its engine.
#
# Needs: X_WINDOW_TOOL. Sets: work, shell_pid (for the caller to fill), TITLE.
set -u

: "${X_WINDOW_TOOL:?}"
TITLE="Pexora Companion"
work=$(mktemp -d /tmp/pexora-gui-test.XXXXXX)
shell_pid=""
watcher_pid=""

cleanup() {
  [ -n "$shell_pid" ] && kill "$shell_pid" 2>/dev/null
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null
  for p in $(cat "$work/engine-pids" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*"
  echo "--- shell output"; cat "$work/shell.log" 2>/dev/null
  echo "--- opened"; cat "$work/opened.txt" 2>/dev/null
  exit 1
}
# wait_for <seconds> <command...>: polls until the command succeeds.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.2
  done
}
window_state() { "$X_WINDOW_TOOL" state "$TITLE"; }
window_is() { window_state | grep -qE "^$1( |$)"; }
engine_answers() { curl -s -m 2 -o /dev/null http://127.0.0.1:8765/status; }
log_has() { grep -qF -- "$1" "$work/shell.log"; }

skip_if_port_taken() {
  if engine_answers; then
    echo "something already answers on 127.0.0.1:8765; skipped"
    exit 77
  fi
}

# A temporary user whose per-user folders live in $work.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_STATE_HOME="$HOME/.local/state"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_DATA_DIRS="$XDG_DATA_HOME:/usr/share"
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
ENGINE_OUTPUT_LOG="$XDG_STATE_HOME/Pexora/logs/engine-stdout.log"

# make_checkout <engine program>: a development checkout in $work/checkout whose built engine is
# that program; a shell started in it starts that program as its engine.
make_checkout() {
  co="$work/checkout"
  mkdir -p "$co/engine/companion" "$co/build/engine"
  touch "$co/engine/companion/server.cpp"
  ln -sf "$1" "$co/build/engine/pexora-engine"
}
