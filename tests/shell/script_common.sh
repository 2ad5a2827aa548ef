# Shared pieces of the shell's script tests (sourced; CTest runs them under xvfb-run and
# dbus-run-session): a temporary folder removed at exit with whatever the test started, a
# temporary user living in it, failing with the shell's output, polling, and Quit from the tray.
#
# Sets: work, shell_pid (for the caller to fill). A test that starts other programs appends
# their pids to `also_stop` (stopped at exit) or to "$work/engine-pids" (killed at exit).
set -u

work=$(mktemp -d /tmp/pexora-shell-test.XXXXXX)
shell_pid=""
also_stop=()

cleanup() {
  [ -n "$shell_pid" ] && kill "$shell_pid" 2>/dev/null
  for p in "${also_stop[@]}"; do kill "$p" 2>/dev/null; done
  for p in $(cat "$work/engine-pids" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  [ -f "$work/shell.log" ] && { echo "--- shell output"; cat "$work/shell.log"; }
  [ -f "$work/opened.txt" ] && { echo "--- opened"; cat "$work/opened.txt"; }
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

# answers [port]: an engine answers GET /status there (default 8765).
answers() { curl -s -m 2 -o /dev/null "http://127.0.0.1:${1:-8765}/status"; }
engine_answers() { answers 8765; }
engine_pid() { pgrep -P "$shell_pid" -x pexora-engine | head -n1; }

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

# quit_from_tray: chooses Quit in the shell's tray menu and expects the shell to end with
# status 0 and its engine (pid $1) to be gone.
quit_from_tray() {
  gdbus call --session --dest "org.kde.StatusNotifierItem-$shell_pid-1" --object-path /MenuBar \
    --method com.canonical.dbusmenu.Event 5 clicked '<"">' 0 >/dev/null || fail "Quit"
  wait "$shell_pid"
  local status=$?
  shell_pid=""
  [ "$status" -eq 0 ] || fail "exit status $status"
  kill -0 "$1" 2>/dev/null && fail "the engine still runs after Quit"
  return 0
}
