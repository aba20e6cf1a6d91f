#!/usr/bin/env bash
# Sets up, builds and runs the main job: the monitor daemon zaderur_ZORV_VOKT. With a real key of the
# configured ids on the USB bus the monitor runs on it directly; otherwise it runs under the virtual
# key (vokt-keysim), plugged in, with the PIN 12345678, confirming every operation on its own after a
# second. Either way it uses a private install root and runtime directory in <build>/run, removed
# when it stops. Once the port serves, it prints the PIN and the commands that sign with the key and
# verify the signature; <build>/run/env sets their environment.
# Windows (the app, the module's PIN sheet) show on the desktop; without one (no DISPLAY or
# WAYLAND_DISPLAY) on a virtual screen (Xvfb) that it starts, which <build>/run/env names.
#   VOKT_RUN_SECONDS=N  stop after N seconds (default: run until Ctrl-C)
#   KEY_VENDOR_ID, KEY_PRODUCT_ID  other ids than packaging/monitor.conf's
# When it stops, so does the key-management app that the monitor started.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${VOKT_RUN_SECONDS:-}" ] && ! [[ $VOKT_RUN_SECONDS =~ ^[0-9]+$ ]]; then
  echo "VOKT_RUN_SECONDS is a whole number of seconds, not \"$VOKT_RUN_SECONDS\"." >&2
  exit 2
fi
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target zaderur_ZORV_VOKT vokt-keysim ZORVVOKTKeyTool \
  vokt_keytool_resources VOKTP11_ZORV vokt-p11-dialog

# The virtual key's user PIN and the signing key the demo uses (vokt-keysim's defaults).
pin=12345678
key_id=$(printf 'ZORV_VOKT_SIGN_RSA2048_0' | od -An -tx1 | tr -d ' \n')

conf_value() {
  sed -n "s/^$1=//p" packaging/monitor.conf | tail -n 1
}
vendor=${KEY_VENDOR_ID:-$(conf_value KEY_VENDOR_ID)}
product=${KEY_PRODUCT_ID:-$(conf_value KEY_PRODUCT_ID)}

# One run at a time: the demo's commands name this folder.
work=$(realpath "$build")/run
exec 9>"$work.lock"
if ! flock -n 9; then
  echo "Another scripts/run.sh runs with $work already: stop it first (Ctrl-C there)." >&2
  exit 1
fi
rm -rf "$work"
root=$work/root
runtime=$work/port
mkdir -p "$root/etc/ZORV_VOKT_UKEY" "$runtime"
# The runtime folders of this run's user and, run as root, of the users logged in at the machine,
# as a login makes them: the app that the monitor starts as one of them listens there.
mkdir -p "$root/run/user"
install -d -m 0700 "$root/run/user/$(id -u)"
if [ "$(id -u)" -eq 0 ]; then
  for folder in /run/user/*; do
    [ -d "$folder" ] || continue
    install -d -m 0700 -o "$(stat -c %u "$folder")" -g "$(stat -c %g "$folder")" "$root/run/user/${folder##*/}"
  done
fi
cp packaging/monitor.conf "$root/etc/ZORV_VOKT_UKEY/monitor.conf"
export VOKT_ROOT=$root VOKT_RUNTIME_DIR=$runtime KEY_VENDOR_ID=$vendor KEY_PRODUCT_ID=$product

# The key-management app, started by the monitor when the key arrives, needs a desktop to show on.
# Its layouts and images are the build's, on the desktop or the virtual screen alike (started by
# hand there, with build/run/env).
app=$(realpath "$build/keytool/ZORVVOKTKeyTool")
printf 'KEY_TOOL_RESOURCE_DIR=%s\n' "$(realpath "$build/keytool-resources")" > "$root/etc/ZORV_VOKT_UKEY/keytool.conf"
desktop=""
[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || desktop=yes
if [ -n "$desktop" ]; then
  export KEY_TOOL_LAUNCH_COMMAND=$app
else
  export KEY_TOOL_LAUNCH_COMMAND=$root/usr/bin/ZORVVOKTKeyTool  # not installed: nothing to start
fi
module=$(realpath "$build/pkcs11/libVOKTP11_ZORV.so")
dialog_helper=$(realpath "$build/pkcs11/ZORVVOKTBundle/vokt-p11-dialog")

# A real key: a USB device in sysfs with the configured ids.
real_key=""
want_vendor=$(printf '%04x' "$vendor")
want_product=$(printf '%04x' "$product")
for dev in /sys/bus/usb/devices/*; do
  [ -r "$dev/idVendor" ] && [ -r "$dev/idProduct" ] || continue
  if [ "$(cat "$dev/idVendor")" = "$want_vendor" ] && [ "$(cat "$dev/idProduct")" = "$want_product" ]; then
    real_key=$dev
    break
  fi
done

monitor=$build/monitor/zaderur_ZORV_VOKT
control=$work/keysim.sock
if [ -n "$real_key" ]; then
  command=("$monitor")
  echo "A key with ids $vendor:$product is plugged in ($real_key): running the monitor on it."
  if [ "$(id -u)" -ne 0 ]; then
    mode=$(sed -n 's/.*MODE="\([0-7]*\)".*/\1/p' packaging/udev.rules.in)
    echo "Not root: the key's device node is root's (mode $mode under the package's udev rule, 0664"
    echo "without it), and opening the key needs write access to it: run this as root."
  fi
else
  command=("$build/keysim/vokt-keysim" --control "$control" --auto-confirm 1000 -- "$monitor")
  echo "No key with ids $vendor:$product on the USB bus: running the monitor under the virtual key,"
  echo "plugged in, confirming each operation after 1 s."
fi

pid=""
screen_pid=""
# Whether the shell still counts the job as running: its pid is then still the job's.
running() {
  [ -n "$1" ] && [[ " $(jobs -pr | tr '\n' ' ') " == *" $1 "* ]]
}
stop_monitor() {
  if running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
  fi
  if [ -n "$pid" ]; then
    wait "$pid" 2>/dev/null || true
  fi
  pid=""
}
# The app that the monitor started runs detached from it: the program $app with this run's root.
stop_app() {
  local proc
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/exe" 2>/dev/null)" = "$app" ] &&
      tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qx "VOKT_ROOT=$root"; then
      kill -TERM "${proc#/proc/}" 2>/dev/null || true
    fi
  done
}
stop_screen() {
  if running "$screen_pid"; then
    kill -TERM "$screen_pid" 2>/dev/null || true
    wait "$screen_pid" 2>/dev/null || true
  fi
  screen_pid=""
}
cleanup() {
  stop_monitor
  stop_app
  stop_screen
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Without a desktop the module's PIN sheet shows on a virtual screen. Its X authority holds one
# cookie for any display number, since Xvfb picks a free number itself (-displayfd) and says it
# once it is ready.
screen=""
if [ -z "$desktop" ]; then
  # Readable by this user and by the one who ran this through sudo only.
  export XAUTHORITY=$work/Xauthority
  (
    umask 077
    : >"$XAUTHORITY"
    echo "ffff 0000 0000 0012 $(printf 'MIT-MAGIC-COOKIE-1' | od -An -tx1 | tr -d ' \n') 0010 \
$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" | xauth -q -f "$XAUTHORITY" nmerge -
  )
  chown "${SUDO_UID:-$(id -u)}:${SUDO_GID:-$(id -g)}" "$XAUTHORITY"
  mkfifo "$work/display"
  Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -screen 0 1280x800x24 3>"$work/display" \
    >/dev/null 2>"$work/Xvfb.log" &
  screen_pid=$!
  number=""
  exec 8<"$work/display"
  read -r -t 30 number <&8 || true
  exec 8<&-
  if [[ $number =~ ^[0-9]+$ ]]; then
    screen=:$number
    export DISPLAY=$screen
  else
    echo "The virtual screen (Xvfb) did not start: $(cat "$work/Xvfb.log")" >&2
  fi
fi

# The demo's commands, as the README's quick start has them, and the environment they need.
rel=$(realpath --relative-to=. "$work")
# The signature and the certificate go to a folder of the user who ran this (through sudo or not),
# who may sign from a terminal of their own.
demo=$rel/demo
install -d -m 0755 -o "${SUDO_UID:-$(id -u)}" -g "${SUDO_GID:-$(id -g)}" "$demo"
sign_commands() {
  cat <<COMMANDS
    . $rel/env
    pkcs11-tool --module "\$VOKT_P11_MODULE" --login --sign --mechanism SHA256-RSA-PKCS --id "\$VOKT_KEY_ID" --input-file README.md --output-file $demo/README.md.sig
    pkcs11-tool --module "\$VOKT_P11_MODULE" --read-object --type cert --id "\$VOKT_KEY_ID" --output-file $demo/key.der
    openssl x509 -inform DER -in $demo/key.der -pubkey -noout > $demo/key.pem
    openssl dgst -sha256 -verify $demo/key.pem -signature $demo/README.md.sig README.md
COMMANDS
}
type_pin_commands() {
  cat <<COMMANDS
    . $rel/env
    xdotool search --sync --onlyvisible --classname vokt-p11-dialog windowfocus --sync type --delay 50 $pin
    xdotool key Return
COMMANDS
}
write_env() {
  {
    echo "# The environment of the demo's commands, written by scripts/run.sh for this run."
    echo "export VOKT_ROOT='$root' VOKT_RUNTIME_DIR='$runtime'"
    echo "export VOKT_P11_DIALOG_HELPER='$dialog_helper'"
    echo "export VOKT_P11_MODULE='$module' VOKT_KEY_ID=$key_id"
    if [ -n "$screen" ]; then
      echo "# The virtual screen that the module's windows show on."
      echo "export DISPLAY=$screen XAUTHORITY='$XAUTHORITY'"
    fi
  } >"$work/env"
}

announce() {
  echo "  settings:     $root/etc/ZORV_VOKT_UKEY/monitor.conf"
  echo "  message port: $port"
  if [ -z "$real_key" ]; then
    echo "  key control:  $control (one line each: plug, unplug, confirm, cancel, timeout, status)"
    echo "                e.g. python3 -c 'import socket as s;c=s.socket(s.AF_UNIX);c.connect(\"$control\");c.send(b\"status\\n\");print(c.recv(256).decode())'"
  fi
  echo "  clients:      VOKT_ROOT=$root VOKT_RUNTIME_DIR=$runtime <program>"
  if [ -n "$desktop" ]; then
    echo "  app:          $app (the monitor starts it when the key arrives)"
  else
    echo "  app:          no desktop (DISPLAY unset): the monitor starts no app; with $rel/env it"
    echo "                runs on the virtual screen: $(realpath --relative-to=. "$app")"
  fi
  echo
  if [ -z "$real_key" ]; then
    echo "The virtual key's PIN is $pin."
  fi
  echo "Sign README.md with the key and verify the signature, in a second terminal in this folder:"
  echo
  sign_commands
  echo
  if [ -n "$desktop" ]; then
    echo "The signature asks for the PIN in a window on the desktop: type it there and press Enter."
  else
    echo "The signature asks for the PIN in a window on the virtual screen $screen. Type it in from a"
    echo "third terminal while pkcs11-tool waits:"
    echo
    type_pin_commands
    echo
  fi
  if [ -z "$real_key" ]; then
    echo "The virtual key then confirms the signature by itself after a second, and openssl says \"Verified OK\"."
  else
    echo "Then confirm the signature on the key, and openssl says \"Verified OK\"."
  fi
  echo "Stop the monitor with Ctrl-C (or: kill $$)."
}

echo "Running: ${command[*]}"
# timeout is the parent of what it runs: when the time is up it signals its own child, which
# cannot have been reaped yet. 0 seconds: no limit.
timeout --signal=TERM "${VOKT_RUN_SECONDS:-0}" "${command[@]}" &
pid=$!

# The port is announced once the monitor serves it.
port=$runtime/VOKT_ZORV_ZADERUR_KEY
for _ in $(seq 300); do
  if [ -S "$port" ] || ! running "$pid"; then
    break
  fi
  sleep 0.1
done
if [ -S "$port" ]; then
  write_env
  announce
else
  echo "The monitor does not serve its port $port (its output says why)."
fi
status=0
wait "$pid" || status=$?
pid=""
if [ "$status" -eq 124 ] && [ -n "${VOKT_RUN_SECONDS:-}" ]; then
  echo "The monitor stopped after ${VOKT_RUN_SECONDS} s."
  status=0
else
  echo "The monitor stopped (status $status)."
fi
exit "$status"
