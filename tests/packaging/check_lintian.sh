#!/usr/bin/env bash
# lintian, at its most thorough (-I --pedantic), finds no error and no warning in the package, and no
# hardening tag at any level. What it says is printed.
#   check_lintian.sh PACKAGE.deb
set -euo pipefail
deb=$1
said=$(lintian -I --pedantic --fail-on none "$deb" 2>/dev/null)
[ -z "$said" ] || echo "$said"
status=0
if grep -E '^[EW]: ' <<<"$said" >/dev/null; then
  echo "lintian: errors or warnings above"
  status=1
fi
if grep -E '^[A-Z]: [^ ]+: hardening-' <<<"$said" >/dev/null; then
  echo "lintian: hardening tags above"
  status=1
fi
exit "$status"
