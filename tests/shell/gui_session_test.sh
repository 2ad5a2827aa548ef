#!/usr/bin/env bash
# The real pexora-companion on a virtual display with its own session bus (run by CTest under
# xvfb-run and dbus-run-session). Per-user directories live in a temporary folder, where a
# recording opener stands in for the browser and the file manager; the shell finds the built
# engine through a development checkout in that folder. A stand-in tray host
# (fake_tray_watcher) checks that the tray item registers itself.
#
# Environment: PEXORA_COMPANION, PEXORA_ENGINE, X_WINDOW_TOOL, TRAY_WATCHER.
: "${PEXORA_COMPANION:?}" "${PEXORA_ENGINE:?}" "${TRAY_WATCHER:?}"
. "$(dirname "$0")/gui_common.sh"
engine_child_running() { [ -n "$(engine_pid)" ]; }
opened_has() { grep -qF -- "$1" "$work/opened.txt" 2>/dev/null; }
tray_name() { echo "org.kde.StatusNotifierItem-$shell_pid-1"; }
menu_click() {
  gdbus call --session --dest "$(tray_name)" --object-path /MenuBar \
    --method com.canonical.dbusmenu.Event "$1" clicked '<"">' 0 >/dev/null
}

skip_if_port_taken

# ---- A temporary user -----------------------------------------------------------------------
apps="$XDG_DATA_HOME/applications"
cat > "$work/opener.sh" <<OPENER
#!/bin/sh
printf '%s\n' "\$1" >> "$work/opened.txt"
OPENER
chmod +x "$work/opener.sh"
cat > "$apps/recording-opener.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Recording opener
Exec=$work/opener.sh %u
NoDisplay=true
MimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;
DESKTOP
cat > "$XDG_CONFIG_HOME/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/http=recording-opener.desktop
x-scheme-handler/https=recording-opener.desktop
inode/directory=recording-opener.desktop
MIME
update-desktop-database "$apps" 2>/dev/null

# A development checkout whose built engine is the one under test, and a ready phone.
make_checkout "$PEXORA_ENGINE"
cat > "$work/phones.json" <<'PHONES'
{"phones": [{"serial": "00008110-001A2B3C4D5E801E", "connection": "usb", "name": "Test iPhone 15",
  "iosVersion": "17.4", "productType": "iPhone15,4", "paired": true, "developerMode": true,
  "imageMounted": true, "trustDialog": "accept"}]}
PHONES
export PEXORA_SIMULATED_DEVICES="$work/phones.json"

# ---- Without an engine -----------------------------------------------------------------------
step "no engine to be found: window and tray all the same, the not-found line, Quit"
mkdir -p "$work/empty"
cd "$work/empty" || exit 1
"$PEXORA_COMPANION" > "$work/shell.log" 2>&1 &
shell_pid=$!
wait_for 60 window_is viewable || fail "the status window did not appear: $(window_state)"
wait_for 20 log_has "Pexora device engine was not found inside the app. Reinstall Pexora Companion." ||
  fail "no not-found line"
wait_for 20 menu_click 5 || fail "no tray menu"
wait "$shell_pid"
status=$?
shell_pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
wait_for 20 window_is none || fail "window left after Quit"

# ---- Start -----------------------------------------------------------------------------------
step "start: window, engine child, tray"
"$TRAY_WATCHER" > "$work/watcher.log" 2>&1 &
also_stop+=($!)
wait_for 20 grep -q "owned" "$work/watcher.log" || fail "the stand-in tray host did not start"
cd "$co" || exit 1
# The page's console goes to the output, where a refused load (CSP) would show.
PEXORA_SHELL_CONSOLE=1 "$PEXORA_COMPANION" > "$work/shell.log" 2>&1 &
shell_pid=$!
wait_for 60 window_is viewable || fail "the status window did not appear: $(window_state)"
window_state | grep -q "^viewable 440x560" || fail "window geometry: $(window_state)"
wait_for 60 engine_answers || fail "the engine did not answer"
engine_child_running || fail "the engine is not a child of the shell"
first_engine=$(engine_pid)
echo "$first_engine" >> "$work/engine-pids"

gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.ListNames | grep -qF "$(tray_name)" || fail "no tray item on the bus"
layout=$(gdbus call --session --dest "$(tray_name)" --object-path /MenuBar \
  --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []')
labels=$(echo "$layout" | grep -o "'label': <'[^']*'>" | sed "s/'label': <'\(.*\)'>/\1/" | paste -sd '|')
[ "$labels" = "Open Status|Open Pexora|Restart Companion|View Logs|Quit" ] || fail "menu: $labels"
tooltip=$(gdbus call --session --dest "$(tray_name)" --object-path /StatusNotifierItem \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ToolTip)
echo "$tooltip" | grep -qF "'Pexora Companion'" || fail "tooltip: $tooltip"
wait_for 20 grep -qx "registered $(tray_name) from .*" "$work/watcher.log" ||
  fail "the tray item did not register with the tray host: $(cat "$work/watcher.log")"
[ -f "$XDG_CONFIG_HOME/autostart/pexora-companion.desktop" ] || fail "no autostart entry"
grep -q "x-scheme-handler/pexora=pexora-companion-links.desktop" "$XDG_CONFIG_HOME/mimeapps.list" ||
  fail "the pexora scheme is not registered"

# The page reached the engine through the bridge: give it a refresh.
sleep 5
grep -q "CONSOLE" "$work/shell.log" && fail "the page reported problems on its console"

step "close hides; the tray's left click (Activate) shows"
"$X_WINDOW_TOOL" close "$TITLE"
wait_for 20 window_is unmapped || fail "closing did not hide the window: $(window_state)"
kill -0 "$shell_pid" || fail "closing ended the shell"
gdbus call --session --dest "$(tray_name)" --object-path /StatusNotifierItem \
  --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "Activate"
wait_for 20 window_is viewable || fail "Activate did not show the window"

step "a second start shows the first copy's window and exits"
"$X_WINDOW_TOOL" close "$TITLE"
wait_for 20 window_is unmapped || fail "not hidden"
"$PEXORA_COMPANION" > "$work/second.log" 2>&1 || fail "second start exit status $?"
wait_for 20 window_is viewable || fail "the second start did not show the window"

step "pexora://open wakes it"
"$X_WINDOW_TOOL" close "$TITLE"
wait_for 20 window_is unmapped || fail "not hidden"
"$PEXORA_COMPANION" 'PEXORA://open' > "$work/third.log" 2>&1 || fail "wake start exit status $?"
wait_for 20 window_is viewable || fail "the wake link did not show the window"
wait_for 20 log_has "received pexora://open wake link" || fail "no wake line"
[ "$(engine_pid)" = "$first_engine" ] || fail "the wake link replaced an answering engine"

step "a killed engine child comes back within the back-off"
kill -9 "$first_engine"
wait_for 40 log_has "restarted device engine (attempt 1)" || fail "no restart"
wait_for 40 engine_answers || fail "the restarted engine does not answer"
engine_pid >> "$work/engine-pids"
[ "$(engine_pid)" != "$first_engine" ] || fail "same engine"

step "tray: View Logs and Open Pexora reach the opener"
menu_click 4
wait_for 20 opened_has "$XDG_STATE_HOME/Pexora/logs" || fail "logs folder not opened"
menu_click 2
wait_for 20 opened_has "/app?companion=1&pair=" || fail "web app not opened with a pair code"
grep -q "token" "$work/shell.log" && fail "the shell logged something about a token"

step "restarts, a wake link and a kill in quick succession, then Quit: no engine of ours is left"
ours() { pgrep -f "^$co/build/engine/pexora-engine" > /dev/null; }
menu_click 3
"$PEXORA_COMPANION" 'pexora://open' > "$work/fourth.log" 2>&1
menu_click 3
engine_pid >> "$work/engine-pids"
kill -9 "$(engine_pid)" 2>/dev/null
menu_click 3
menu_click 5  # Quit while restarts are still in their pauses
wait "$shell_pid"
status=$?
shell_pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
ours && fail "an engine still runs after Quit: $(pgrep -af "^$co/build/engine/pexora-engine")"
engine_answers && fail "something still answers on 127.0.0.1:8765 after Quit"
echo "PASS"
