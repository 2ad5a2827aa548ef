#!/usr/bin/env bash
# The status page asks for the status every 4 seconds also while its window is hidden: the
# real pexora-companion runs fake_engine_server as its engine, the window is closed (hidden),
# and the requests that reach the engine in one minute are counted.
#
# Environment: PEXORA_COMPANION, FAKE_ENGINE_SERVER, X_WINDOW_TOOL.
: "${PEXORA_COMPANION:?}" "${FAKE_ENGINE_SERVER:?}"
. "$(dirname "$0")/gui_common.sh"
skip_if_port_taken

status_requests() { grep -c "^GET /status " "$ENGINE_OUTPUT_LOG" 2>/dev/null || true; }

make_checkout "$FAKE_ENGINE_SERVER"
cd "$co" || exit 1
"$PEXORA_COMPANION" > "$work/shell.log" 2>&1 &
shell_pid=$!
wait_for 60 window_is viewable || fail "the status window did not appear: $(window_state)"
wait_for 20 engine_answers || fail "the stand-in engine did not answer"
pgrep -P "$shell_pid" > "$work/engine-pids"

step "hidden for a minute"
"$X_WINDOW_TOOL" close "$TITLE"
wait_for 20 window_is unmapped || fail "closing did not hide the window: $(window_state)"
# WebKit stretches a hidden page's timers after about 15 seconds: measure past that.
sleep 20
before=$(status_requests)
sleep 60
after=$(status_requests)
count=$((after - before))
echo "status requests in one minute with the window hidden: $count"
# One every 4 seconds is 15; a stretched pace of 5 seconds would give 12.
[ "$count" -ge 14 ] && [ "$count" -le 16 ] || fail "$count status requests in a minute, not 14 to 16"
window_is unmapped || fail "the window did not stay hidden"
echo "PASS"
