#!/bin/sh
# Keeps the monitor running under the virtual key for the end-to-end tests, so that a test can kill it
# and have it started again while the key stays plugged in.
#   monitor_supervisor.sh STATE_DIR MONITOR [ARGS...]
# STATE_DIR/monitor.pid holds the running monitor's process id. While STATE_DIR/hold exists, a monitor
# that has ended is not started again. SIGTERM or SIGINT stops the monitor and the supervisor.
state=$1
shift
pid=
trap 'if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null; wait "$pid"; fi; exit 0' TERM INT
while :; do
    while [ -e "$state/hold" ]; do
        sleep 0.05
    done
    "$@" &
    pid=$!
    echo "$pid" >"$state/monitor.pid.new"
    mv "$state/monitor.pid.new" "$state/monitor.pid"
    wait "$pid"
    echo "$pid" >>"$state/ended"
    sleep 0.1
done
