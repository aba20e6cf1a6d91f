#!/usr/bin/env bash
# Runs the README's quick start as written, as a user without a desktop would: the first command
# (scripts/run.sh) in the background until it prints its commands, the PIN typed into the module's
# window on the virtual screen that run.sh starts (the third block, meanwhile), and the signing and
# verifying block in the foreground; then the key-management app, started by hand with run.sh's
# environment as the README says; then Ctrl-C to run.sh. It passes when openssl verifies the
# signature, the app shows its window on the virtual screen, run.sh printed the README's commands
# word for word, and run.sh stops cleanly.
#   scripts/check_quickstart.sh
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
work=$(mktemp -d /tmp/vokt-quickstart.XXXXXX)
# Jobs in process groups of their own, so that Ctrl-C can go to run.sh's whole group.
set -m
run_pid=""
type_pid=""
app_pid=""
cleanup() {
  for job in "$app_pid" "$type_pid" "$run_pid"; do
    if [ -n "$job" ] && kill -0 "$job" 2>/dev/null; then
      kill -TERM -- "-$job" 2>/dev/null || true
      wait "$job" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  if [ -s "$work/run.out" ]; then
    echo "--- scripts/run.sh said:" >&2
    tail -n 60 "$work/run.out" >&2
  fi
  exit 1
}

# The quick start's code blocks: lines indented by four spaces, between "## Quick start" and the
# next section; one file each, indentation removed.
awk -v dir="$work" '
  /^## / { inside = ($0 == "## Quick start"); next }
  !inside { block_open = 0; next }
  /^    / { if (!block_open) { n++; block_open = 1 } print substr($0, 5) > (dir "/block" n); next }
  /^$/ { next }
  { block_open = 0 }
  END { print n > (dir "/blocks") }
' README.md
[ "$(cat "$work/blocks")" = 3 ] ||
  fail "the README's quick start has $(cat "$work/blocks") command blocks, not 3 (run, sign and verify, type the PIN)"
grep -q 'scripts/run.sh' "$work/block1" || fail "the quick start's first block does not run scripts/run.sh"
grep -q 'pkcs11-tool' "$work/block2" || fail "the quick start's second block does not sign with pkcs11-tool"
grep -q 'xdotool' "$work/block3" || fail "the quick start's third block does not type the PIN"

# No desktop: the README's way without one.
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY
echo "== $(cat "$work/block1")"
# As from a terminal: Ctrl-C reaches run.sh even when this check was itself started in the
# background of a script, which leaves SIGINT ignored for everything it runs.
env --default-signal=INT,QUIT bash -e "$work/block1" >"$work/run.out" 2>&1 </dev/null &
run_pid=$!
# run.sh may build first; it is ready when it has printed its commands.
deadline=$((SECONDS + 1800))
until grep -q '^Stop the monitor with Ctrl-C' "$work/run.out"; do
  kill -0 "$run_pid" 2>/dev/null || fail "scripts/run.sh ended before its port served"
  [ "$SECONDS" -lt "$deadline" ] || fail "scripts/run.sh did not serve its port within 30 minutes"
  sleep 1
done

# What run.sh prints is what the README says.
for n in 2 3; do
  while IFS= read -r line; do
    grep -qxF -- "    $line" "$work/run.out" ||
      fail "scripts/run.sh does not print this line of the quick start as the README has it: $line"
  done <"$work/block$n"
done

bash -e "$work/block3" >"$work/type.out" 2>&1 </dev/null &
type_pid=$!
echo "== the PIN typed into the window on the virtual screen; then:"
sed 's/^/   /' "$work/block2"
status=0
timeout 300 bash -e "$work/block2" >"$work/sign.out" 2>&1 </dev/null || status=$?
cat "$work/sign.out"
[ "$status" -eq 0 ] || fail "the signing block ended with status $status (typing the PIN: $(cat "$work/type.out"))"
grep -qx 'Verified OK' "$work/sign.out" || fail "openssl did not say Verified OK"

# The app starts on the virtual screen too, in the run's environment, and shows its window there
# (the site it would open in a browser is left out here).
echo "== . $(realpath --relative-to=. build/run/env); build/keytool/ZORVVOKTKeyTool"
(. build/run/env && KEY_TOOL_BANKING_URL=none exec build/keytool/ZORVVOKTKeyTool) >"$work/app.out" 2>&1 </dev/null &
app_pid=$!
shown=""
for _ in $(seq 120); do
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended on the virtual screen: $(cat "$work/app.out")"
  shown=$(. build/run/env && xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null || true)
  [ -z "$shown" ] || break
  sleep 0.5
done
[ -n "$shown" ] || fail "the app showed no window on the virtual screen within 60 s: $(cat "$work/app.out")"
kill -TERM -- "-$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=""

# Ctrl-C: SIGINT to run.sh's process group, as a terminal sends it.
kill -INT -- "-$run_pid"
status=0
timeout 60 tail --pid="$run_pid" -f /dev/null || fail "scripts/run.sh did not stop within 60 s of Ctrl-C"
wait "$run_pid" || status=$?
run_pid=""
[ ! -e build/run/env ] || fail "scripts/run.sh left build/run behind"
echo "Quick start: signed and verified as the README says, in $((SECONDS - started)) s (run.sh's status after Ctrl-C: $status)."
