#!/usr/bin/env bash
# Sets up, builds and runs the main job: the monitor daemon zaderur_ZORV_VOKT. With a real key of the
# configured ids on the USB bus the monitor runs on it directly; otherwise it runs under the virtual
# key (vokt-keysim), plugged in and confirming every operation on its own. Either way it uses a
# private install root and runtime directory under /tmp, removed when it stops.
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

conf_value() {
  sed -n "s/^$1=//p" packaging/monitor.conf | tail -n 1
}
vendor=${KEY_VENDOR_ID:-$(conf_value KEY_VENDOR_ID)}
product=${KEY_PRODUCT_ID:-$(conf_value KEY_PRODUCT_ID)}

work=$(mktemp -d /tmp/vokt-run.XXXXXX)
root=$work/root
runtime=$work/run
mkdir -p "$root/etc/ZORV_VOKT_UKEY" "$runtime"
cp packaging/monitor.conf "$root/etc/ZORV_VOKT_UKEY/monitor.conf"
export VOKT_ROOT=$root VOKT_RUNTIME_DIR=$runtime KEY_VENDOR_ID=$vendor KEY_PRODUCT_ID=$product

# The key-management app, started by the monitor when the key arrives, needs a desktop to show on.
app=$(realpath "$build/keytool/ZORVVOKTKeyTool")
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  export KEY_TOOL_LAUNCH_COMMAND=$app
  printf 'KEY_TOOL_RESOURCE_DIR=%s\n' "$(realpath "$build/keytool-resources")" > "$root/etc/ZORV_VOKT_UKEY/keytool.conf"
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
# Whether the shell still counts the job as running: its pid is then still the job's.
running() {
  [ -n "$pid" ] && [[ " $(jobs -pr | tr '\n' ' ') " == *" $pid "* ]]
}
stop_monitor() {
  if running; then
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
cleanup() {
  stop_monitor
  stop_app
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

announce() {
  echo "  settings:     $root/etc/ZORV_VOKT_UKEY/monitor.conf"
  echo "  message port: $port"
  if [ -z "$real_key" ]; then
    echo "  key control:  $control (one line each: plug, unplug, confirm, cancel, timeout, status)"
    echo "                e.g. python3 -c 'import socket as s;c=s.socket(s.AF_UNIX);c.connect(\"$control\");c.send(b\"status\\n\");print(c.recv(256).decode())'"
  fi
  echo "  clients:      VOKT_ROOT=$root VOKT_RUNTIME_DIR=$runtime <program>"
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "  app:          $app (the monitor starts it when the key arrives)"
  else
    echo "  app:          no desktop (DISPLAY unset): the monitor starts no app"
  fi
  echo "  PKCS#11:      VOKT_ROOT=$root VOKT_RUNTIME_DIR=$runtime VOKT_P11_DIALOG_HELPER=$dialog_helper \\"
  echo "                  pkcs11-tool --module $module --list-objects"
  echo "Stop it with Ctrl-C (or: kill $$)."
}

echo "Running: ${command[*]}"
# timeout is the parent of what it runs: when the time is up it signals its own child, which
# cannot have been reaped yet. 0 seconds: no limit.
timeout --signal=TERM "${VOKT_RUN_SECONDS:-0}" "${command[@]}" &
pid=$!

# The port is announced once the monitor serves it.
port=$runtime/VOKT_ZORV_ZADERUR_KEY
for _ in $(seq 300); do
  if [ -S "$port" ] || ! running; then
    break
  fi
  sleep 0.1
done
if [ -S "$port" ]; then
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
