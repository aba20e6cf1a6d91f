#!/usr/bin/env bash
# The package's systemd unit: `systemd-analyze verify` has nothing to say about it (a warning fails
# too; the manual pages it names are the package's), and `systemd-analyze security` rates its
# sandbox at an exposure of 5.0 or less (printed).
#   check_unit.sh PACKAGE.deb
set -euo pipefail
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
dpkg-deb -x "$deb" "$root"
units=("$root"/usr/lib/systemd/system/*.service)
[ -e "${units[0]}" ] || { echo "no systemd unit in $deb"; exit 1; }
# The targets the unit's start pulls in are the system's: verify finds them beside it.
for target in /usr/lib/systemd/system/*.target /lib/systemd/system/*.target; do
  if [ -e "$target" ] && [ ! -e "$root/usr/lib/systemd/system/${target##*/}" ]; then
    cp -P "$target" "$root/usr/lib/systemd/system/"
  fi
done
status=0
for unit in "${units[@]}"; do
  name=${unit##*/}
  # The manual pages that Documentation= names are looked up among the package's.
  if ! said=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$name" 2>&1) ||
    [ -n "$said" ]; then
    echo "systemd-analyze verify $name:"
    echo "$said"
    status=1
  fi
  if ! systemd-analyze security --offline=yes --root="$root" --threshold=50 --no-pager "$name" | tail -n 1; then
    echo "$name: exposure above 5.0"
    status=1
  fi
done
exit "$status"
