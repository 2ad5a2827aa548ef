# Shared pieces of the tests that run the real pexora-companion on a virtual display (sourced;
# CTest runs them under xvfb-run and dbus-run-session), beside those of script_common.sh: the
# status window's state, and a development checkout that makes the shell start a given program
# as its engine.
#
# Needs: X_WINDOW_TOOL. Sets: TITLE.
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh"

: "${X_WINDOW_TOOL:?}"
TITLE="Pexora Companion"

step() { echo "== $*"; }
window_state() { "$X_WINDOW_TOOL" state "$TITLE"; }
window_is() { window_state | grep -qE "^$1( |$)"; }
log_has() { grep -qF -- "$1" "$work/shell.log"; }

ENGINE_OUTPUT_LOG="$XDG_STATE_HOME/Pexora/logs/engine-stdout.log"

# make_checkout <engine program>: a development checkout in $work/checkout whose built engine is
# that program; a shell started in it starts that program as its engine.
make_checkout() {
  co="$work/checkout"
  mkdir -p "$co/engine/companion" "$co/build/engine"
  touch "$co/engine/companion/server.cpp"
  ln -sf "$1" "$co/build/engine/pexora-engine"
}
