#!/usr/bin/env bash
# `cmake --install` into a temporary prefix gives a layout in which the installed shell finds
# and starts the installed engine (no checkout around), with valid desktop entries. Run by
# CTest under xvfb-run and dbus-run-session. Environment: PEXORA_BUILD_DIR.
set -u
: "${PEXORA_BUILD_DIR:?}"
work=$(mktemp -d /tmp/pexora-install-test.XXXXXX)
shell_pid=""
cleanup() {
  [ -n "$shell_pid" ] && kill "$shell_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$work/shell.log" 2>/dev/null; exit 1; }
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do [ "$SECONDS" -ge "$end" ] && return 1; sleep 0.2; done
}
engine_answers() { curl -s -m 2 -o /dev/null http://127.0.0.1:8765/status; }
engine_pid() { pgrep -P "$shell_pid" -x pexora-engine | head -n1; }

if engine_answers; then echo "something already answers on 127.0.0.1:8765; skipped"; exit 77; fi

prefix="$work/prefix"
cmake --install "$PEXORA_BUILD_DIR" --prefix "$prefix" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
shell="$prefix/bin/pexora-companion"
[ -x "$shell" ] || fail "no installed shell"
packaged=$(find "$prefix" -path '*/pexora-companion/pexora-engine/pexora-engine')
[ -n "$packaged" ] || fail "no packaged engine place"
[ -x "$(readlink -f "$packaged")" ] || fail "the packaged place does not lead to the engine"
desktop-file-validate "$prefix/share/applications/pexora-companion.desktop" ||
  fail "invalid desktop entry"
grep -q "^MimeType=x-scheme-handler/pexora;" "$prefix/share/applications/pexora-companion.desktop" ||
  fail "the desktop entry does not handle pexora: links"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.state"
export XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME/elsewhere"
cd "$HOME/elsewhere" || exit 1
"$shell" > "$work/shell.log" 2>&1 &
shell_pid=$!
wait_for 60 engine_answers || fail "the installed engine did not answer"
pid=$(engine_pid)
[ -n "$pid" ] || fail "the engine is not the shell's child"
[ "$(readlink -f /proc/"$pid"/exe)" = "$(readlink -f "$packaged")" ] || fail "another engine ran"
desktop-file-validate "$XDG_CONFIG_HOME/autostart/pexora-companion.desktop" ||
  fail "invalid autostart entry"
grep -qx "Exec=$shell" "$XDG_CONFIG_HOME/autostart/pexora-companion.desktop" ||
  fail "the autostart entry does not start the installed shell"
gdbus call --session --dest "org.kde.StatusNotifierItem-$shell_pid-1" --object-path /MenuBar \
  --method com.canonical.dbusmenu.Event 5 clicked '<"">' 0 >/dev/null || fail "Quit"
wait "$shell_pid"
status=$?
shell_pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
kill -0 "$pid" 2>/dev/null && fail "the engine still runs after Quit"
echo PASS
