#!/usr/bin/env bash
# `cmake --install` into a temporary prefix gives a layout in which the installed shell finds
# and starts the installed engine (no checkout around), with valid desktop entries. Run by
# CTest under xvfb-run and dbus-run-session. Environment: PEXORA_BUILD_DIR.
: "${PEXORA_BUILD_DIR:?}"
. "$(dirname "$0")/script_common.sh"
skip_if_port_taken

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
quit_from_tray "$pid"
echo PASS
