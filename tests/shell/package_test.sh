#!/usr/bin/env bash
# The Debian package of `make package`: made with cpack from the programs already built, its
# fields and contents read with dpkg-deb, then unpacked (dpkg-deb -x) and run from there: the
# engine on its own, and the shell, which finds the unpacked engine and starts it. The unpacked
# share folder stands first among the desktop's data folders, as /usr/share does once installed:
# the menu entry stays shown after the shell's first start and pexora: links reach the shell,
# as GIO (what the desktop asks) sees them. Run by CTest under xvfb-run and dbus-run-session.
# Environment: PEXORA_BUILD_DIR, CPACK, DESKTOP_ENTRY_PROBE.
: "${PEXORA_BUILD_DIR:?}" "${CPACK:?}" "${DESKTOP_ENTRY_PROBE:?}"
. "$(dirname "$0")/script_common.sh"
skip_if_port_taken

(cd "$PEXORA_BUILD_DIR" && "$CPACK" -G DEB -B "$work/out") > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(find "$work/out" -maxdepth 1 -name 'pexora-companion_*.deb')
[ -f "$deb" ] || fail "no package"

# Fields: the runtime libraries as Debian names them, the multiplexer recommended.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pexora-companion ] || fail "package name $(field Package)"
[ "$(field Version)" = "0.1.2~beta-1" ] || fail "version $(field Version)"
[ "$(field Recommends)" = usbmuxd ] || fail "Recommends: $(field Recommends)"
depends=$(field Depends)
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libimobiledevice6 libusbmuxd6 \
           libplist3 libssl3 libspdlog1.10-fmt9; do
  tr ',' '\n' <<<"$depends" | awk '{ print $1 }' | grep -qxF "$lib" ||
    fail "Depends lacks $lib: $depends"
done

# Contents: exactly these, all under /usr, and no maintainer script (nothing is left behind).
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort > "$work/files"
cat > "$work/expected" <<'LIST'
./usr/bin/pexora-companion
./usr/lib/pexora-companion/pexora-engine/pexora-engine
./usr/libexec/pexora-companion/pexora-engine
./usr/libexec/pexora-companion/pexora-engine-phone.so
./usr/share/applications/pexora-companion.desktop
./usr/share/icons/hicolor/128x128/apps/pexora-companion.png
./usr/share/icons/hicolor/32x32/apps/pexora-companion.png
LIST
diff -u "$work/expected" "$work/files" || fail "unexpected contents"
dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '^\./usr/' && fail "something outside /usr"
dpkg-deb -e "$deb" "$work/control"
[ "$(ls "$work/control" | sort | tr '\n' ' ')" = "control md5sums " ] ||
  fail "maintainer scripts: $(ls "$work/control")"

root="$work/root"
dpkg-deb -x "$deb" "$root"
entry="$root/usr/share/applications/pexora-companion.desktop"
desktop-file-validate "$entry" || fail "invalid desktop entry"
grep -qx "Exec=/usr/bin/pexora-companion %u" "$entry" || fail "Exec: $(grep Exec "$entry")"
grep -qx "MimeType=x-scheme-handler/pexora;" "$entry" || fail "no pexora: handler"
grep -qx "Icon=pexora-companion" "$entry" || fail "icon name"
for size in 32 128; do
  [ "$(file -b "$root/usr/share/icons/hicolor/${size}x${size}/apps/pexora-companion.png" |
       grep -o "$size x $size")" = "$size x $size" ] || fail "icon of $size pixels"
done

mkdir -p "$HOME/elsewhere"
cd "$HOME/elsewhere" || exit 1

# The engine on its own, on a port of its own.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PEXORA_COMPANION_PORT=$port "$root/usr/libexec/pexora-companion/pexora-engine" \
  > "$work/engine.log" 2>&1 &
engine_alone=$!
also_stop+=("$engine_alone")
wait_for 30 answers "$port" || { cat "$work/engine.log"; fail "the unpacked engine did not answer"; }
curl -s "http://127.0.0.1:$port/status" | grep -q '"platform":"linux"' || fail "status"
kill "$engine_alone"; wait "$engine_alone" 2>/dev/null

# The desktop sees the package's menu entry; an earlier version's link entry, which had the
# same name in the user's folder and hid it, is there too. GIO shows an entry only when its
# program exists, so the unpacked entry names the unpacked program, as if installed there.
sed -i "s|^Exec=/usr/bin/|Exec=$root/usr/bin/|" "$entry"
export XDG_DATA_DIRS="$root/usr/share:/usr/share"
"$DESKTOP_ENTRY_PROBE" shown pexora-companion.desktop || fail "the menu entry is not shown"
cat > "$XDG_DATA_HOME/applications/pexora-companion.desktop" <<OLD
[Desktop Entry]
Type=Application
Name=Pexora Companion
Exec=$root/usr/bin/pexora-companion %u
NoDisplay=true
MimeType=x-scheme-handler/pexora;
OLD

# The shell finds the unpacked engine beside it and starts it; Quit ends both.
"$root/usr/bin/pexora-companion" > "$work/shell.log" 2>&1 &
shell_pid=$!
wait_for 60 answers 8765 || fail "the shell's engine did not answer"

# After its first start the menu entry is still shown, and pexora: links go to the shell.
"$DESKTOP_ENTRY_PROBE" shown pexora-companion.desktop ||
  fail "the menu entry is hidden after the first start"
handler=$("$DESKTOP_ENTRY_PROBE" handler pexora) || fail "no pexora: handler"
[ "$handler" = "pexora-companion-links.desktop $root/usr/bin/pexora-companion %u" ] ||
  fail "pexora: handler: $handler"
grep -qx "TryExec=$root/usr/bin/pexora-companion" \
  "$XDG_DATA_HOME/applications/pexora-companion-links.desktop" || fail "no TryExec"
gio open "pexora://open" || fail "gio open"
wait_for 20 grep -qF "received pexora://open wake link" "$work/shell.log" ||
  fail "the link did not reach the shell"
pid=$(engine_pid)
[ -n "$pid" ] || fail "the engine is not the shell's child"
[ "$(readlink -f /proc/"$pid"/exe)" = "$root/usr/libexec/pexora-companion/pexora-engine" ] ||
  fail "another engine ran: $(readlink -f /proc/"$pid"/exe)"
quit_from_tray "$pid"
echo PASS
