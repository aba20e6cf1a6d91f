#!/usr/bin/env bash
# Every ELF file of the package (programs, the module and its copy, the dialog helper) carries
# Debian's hardening: hardening-check passes on each one.
#   check_hardening.sh PACKAGE.deb
# Control-flow protection is not asked for: Debian 12 builds nothing with it (dpkg-buildflags has no
# such feature, and the C library's start files lack the marking), so no program of the distribution
# passes that part, /usr/bin/ls included.
set -euo pipefail
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
elves=()
while IFS= read -r -d '' file; do
  if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    elves+=("$file")
  fi
done < <(find "$work" -type f -print0)
[ "${#elves[@]}" -gt 0 ] || { echo "no ELF file in $deb"; exit 1; }
# Reports every file; fails when one lacks a feature.
hardening-check --nocfprotection "${elves[@]}"
