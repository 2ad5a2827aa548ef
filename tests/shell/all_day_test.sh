#!/usr/bin/env bash
# The real pexora-companion and pexora-engine as a session lives with them (run by CTest under
# xvfb-run and dbus-run-session): --help and --version start nothing; without a session bus the
# shell starts nothing and says why; SIGTERM, SIGINT and SIGHUP end the shell and its engine as
# Quit does; a shell killed outright takes its engine with it; an engine an earlier shell left
# running is adopted and ended by Quit.
#
# Environment: PEXORA_COMPANION, PEXORA_ENGINE, X_WINDOW_TOOL.
: "${PEXORA_COMPANION:?}" "${PEXORA_ENGINE:?}"
. "$(dirname "$0")/gui_common.sh"
engine_child_running() { [ -n "$(engine_pid)" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }
# The engines running for this test's user.
engines_of_ours() {
  for p in $(pgrep -x pexora-engine); do
    tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qxF "HOME=$HOME" && echo "$p"
  done
}
no_engine_of_ours() { [ -z "$(engines_of_ours)" ]; }

skip_if_port_taken
make_checkout "$PEXORA_ENGINE"
echo '{"phones": []}' > "$work/phones.json"
export PEXORA_SIMULATED_DEVICES="$work/phones.json"
cd "$work/checkout/engine" || exit 1

step "--help and --version answer without a display and start nothing"
for option in --help --version; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
        "$PEXORA_COMPANION" "$option" 2>"$work/stderr.txt") || fail "$option: status $?"
  [ -s "$work/stderr.txt" ] && fail "$option wrote to stderr: $(cat "$work/stderr.txt")"
  case $option in
    --help) grep -q "^Usage: pexora-companion" <<<"$out" || fail "--help: $out" ;;
    --version) grep -qx "pexora-companion [0-9][^ ]*" <<<"$out" || fail "--version: $out" ;;
  esac
done
no_engine_of_ours || fail "an option started an engine"
[ -e "$XDG_STATE_HOME/Pexora" ] && fail "an option wrote files"

step "without a session bus nothing starts"
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$PEXORA_COMPANION" > "$work/shell.log" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "status $status without a bus"
log_has "no session bus for the tray" || fail "no reason given"
log_has "nothing was started" || fail "does not say nothing was started"
sleep 1
no_engine_of_ours || fail "an engine was started without a bus"
answers 8765 && fail "an engine answers"

for signal in TERM INT HUP; do
  step "SIG$signal ends the shell and its engine"
  "$PEXORA_COMPANION" > "$work/shell.log" 2>&1 &
  shell_pid=$!
  wait_for 60 engine_child_running || fail "no engine"
  wait_for 60 engine_answers || fail "the engine did not answer"
  pid=$(engine_pid)
  echo "$pid" >> "$work/engine-pids"
  kill "-$signal" "$shell_pid"
  wait "$shell_pid"
  status=$?
  shell_pid=""
  [ "$status" -eq 0 ] || fail "SIG$signal: status $status"
  gone "$pid" || fail "SIG$signal left the engine $pid running"
  log_has "stopping on a signal" || fail "SIG$signal: no line"
done

step "a shell killed outright takes its engine with it"
"$PEXORA_COMPANION" > "$work/shell.log" 2>&1 &
shell_pid=$!
wait_for 60 engine_answers || fail "the engine did not answer"
pid=$(engine_pid)
echo "$pid" >> "$work/engine-pids"
kill -KILL "$shell_pid"
wait "$shell_pid" 2>/dev/null
shell_pid=""
wait_for 30 gone "$pid" || fail "the engine $pid outlived its killed shell"

step "an engine left running by an earlier shell is adopted, and Quit ends it"
PEXORA_COMPANION_PORT=8765 "$PEXORA_ENGINE" > "$work/left.log" 2>&1 &
left=$!
also_stop+=("$left")
wait_for 60 engine_answers || { cat "$work/left.log"; fail "the left engine did not answer"; }
"$PEXORA_COMPANION" > "$work/shell.log" 2>&1 &
shell_pid=$!
tray_up() { gdbus introspect --session --dest "org.kde.StatusNotifierItem-$shell_pid-1" \
  --object-path /MenuBar >/dev/null 2>&1; }
wait_for 60 tray_up || fail "no tray"
quit_from_tray "$left"
log_has "stopping the engine this shell adopted (pid $left)" || fail "no adoption line"
echo PASS
