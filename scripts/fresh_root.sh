#!/usr/bin/env bash
# Installs the Debian package into a fresh minimal Debian root, as on a new user's machine, and
# checks it there:
#   - the root is made with mmdebstrap (essential packages and apt only) from this machine's Debian
#     release and apt sources; the package goes in with `apt-get install ./<package>.deb`, its
#     Depends and Recommends resolved from the mirror;
#   - p11-kit lists the module through its registration (the module loads with what is installed);
#   - the key-management app starts offscreen (no monitor runs: it finds no key and quits), and
#     draws its Chinese texts with a font that fontconfig finds for every Chinese character of its
#     layouts;
#   - `apt-get purge` leaves no file of the package behind.
#   scripts/fresh_root.sh [PACKAGE.deb]    default: the package that scripts/package.sh builds
# Needs root (mmdebstrap's root mode, chroot). Takes a few minutes, most of them downloading.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  # Called by mmdebstrap with the root, once the root and the package are in place.
  root=$2
  package=$3
  fail() {
    echo "FAILED: $*" >&2
    exit 1
  }
  # In the root, with a clean environment, and with a network of its own: nothing on this machine
  # (a running monitor or app) can answer for what is in the root.
  in_root() {
    unshare --net chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
  }
  echo "== installed: $(in_root dpkg-query -W -f='${Package} ${Version} ${Status}' "$package")"
  echo "== dependencies in the root:"
  # dpkg-query fails for the alternatives that apt did not choose: they are unknown to dpkg.
  { in_root dpkg-query -W -f='${Package}\t${Status}\n' fonts-noto-cjk fonts-wqy-microhei fonts-wqy-zenhei \
    systemd udev p11-kit xdg-utils 2>/dev/null || true; } | sed -n 's/\tinstall ok installed$//p' | sed 's/^/   /'

  echo "== p11-kit list-modules:"
  modules=$(in_root p11-kit list-modules 2>&1) || fail "p11-kit list-modules: $modules"
  echo "$modules" | sed 's/^/   /'
  module=$(sed -n 's/^module: *//p' "$root"/usr/share/p11-kit/modules/zorv-vokt.module)
  grep -qF ": $module" <<<"$modules" || fail "p11-kit does not list the module $module"

  # The Chinese characters of the app's installed layouts and desktop entry, as fontconfig's
  # charset (hex code points).
  charset=$(LC_ALL=C.UTF-8 grep -ohP '[\x{3000}-\x{303f}\x{4e00}-\x{9fff}\x{ff00}-\x{ffef}]' \
    "$root"/usr/share/ZORV_VOKT_UKEY/keytool/*.ui "$root"/usr/share/applications/ZORVVOKTKeyTool.desktop |
    sort -u | while IFS= read -r c; do LC_ALL=C.UTF-8 printf '%x ' "'$c"; done)
  [ -n "$charset" ] || fail "no Chinese text found in the app's layouts"
  covering=$(in_root fc-list ":charset=$charset" family | sort -u)
  [ -n "$covering" ] || fail "no font in the root has the app's Chinese characters ($charset)"
  echo "== fonts with every Chinese character of the app's layouts:"
  echo "$covering" | sed 's/^/   /'
  echo "   fontconfig's first choice for Chinese: $(in_root fc-match -f '%{family}' ':lang=zh-cn')"

  # The app as the monitor would start it, offscreen; Qt reports the fonts it matches for its texts.
  # It listens in its user's runtime folder, which a login makes.
  install -d -m 0700 "$root/run/user/0"
  status=0
  said=$(in_root QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES='qt.text.font.match.debug=true' \
    XDG_RUNTIME_DIR=/run/user/0 timeout 60 /usr/bin/ZORVVOKTKeyTool 2>&1) || status=$?
  [ "$status" -eq 0 ] || fail "the app ended with status $status: $(grep -v '^qt.text\|^ ' <<<"$said")"
  drawn=$(sed -n 's/^ *family: \(.*\) \[.*$/\1/p' <<<"$said" | sort -u)
  echo "== fonts the app matched for its texts:"
  echo "$drawn" | sed 's/^/   /'
  cjk=""
  while IFS= read -r family; do
    if grep -qxF "$family" <<<"$(tr ',' '\n' <<<"$covering")"; then
      cjk=$family
    fi
  done <<<"$drawn"
  [ -n "$cjk" ] || fail "the app matched none of the fonts with its Chinese characters"
  echo "   the app draws its Chinese texts with: $cjk"

  echo "== apt-get purge:"
  files=$(in_root dpkg-query -L "$package")
  in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$package" >/dev/null
  left=""
  while IFS= read -r path; do
    if [ -e "$root$path" ] && ! [ -d "$root$path" ]; then
      left+=" $path"
    fi
  done <<<"$files"
  [ -z "$left" ] || fail "files left after the purge:$left"
  [ ! -e "$root/etc/ZORV_VOKT_UKEY" ] || fail "/etc/ZORV_VOKT_UKEY left after the purge"
  echo "   no file of the package is left"
  exit 0
fi

cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  exec sudo bash "$0" "$@"
fi
started=$SECONDS
deb=${1:-}
if [ -z "$deb" ]; then
  bash scripts/package.sh
  build=${BUILD_DIR:-build}
  deb=$build/$(sed -n 's/^set(CPACK_DEBIAN_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
fi
deb=$(realpath "$deb")
package=$(dpkg-deb -f "$deb" Package)
command -v mmdebstrap >/dev/null || bash scripts/setup.sh

# This machine's release, from this machine's apt sources (the same mirrors).
. /etc/os-release
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [ -s "$file" ]; then
    sources+=("$file")
  fi
done
[ "${#sources[@]}" -gt 0 ] || { echo "No apt sources on this machine to make the root from." >&2; exit 1; }
work=$(mktemp -d /tmp/vokt-fresh-root.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "Making a fresh $PRETTY_NAME root and installing $(basename "$deb") into it..."
mmdebstrap --quiet --mode=root --variant=apt --format=directory --aptopt='Acquire::Retries "3"' \
  --customize-hook="copy-in '$deb' /tmp" \
  --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    -o APT::Install-Recommends=true /tmp/$(basename "$deb") >'$work/install.log' 2>&1 || \
    { cat '$work/install.log'; exit 1; }" \
  --customize-hook="bash '$PWD/scripts/fresh_root.sh' --inside \"\$1\" '$package'" \
  "$VERSION_CODENAME" "$work/root" "${sources[@]}"
echo "Fresh root: installed, checked and purged in $((SECONDS - started)) s."
