#!/usr/bin/env bash
# Installs everything the project needs to build and test, from Debian's packages.
# Idempotent: packages already present are left alone. While another package job holds Debian's
# package manager (an automatic update, say), it waits, up to VOKT_APT_WAIT seconds (default 600)
# in all, and then stops with a message.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev llvm clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libmbedtls-dev
  libusb-1.0-0-dev libsystemd-dev libacl1-dev
  umockdev libumockdev-dev libglib2.0-dev
  libssl-dev openssl
  libp11-kit-dev
  qt6-base-dev qt6-tools-dev libqt6uitools6 libqt6opengl6-dev libgl-dev libegl-dev libvulkan-dev libxkbcommon-dev
  xvfb xauth x11-utils fonts-noto-cjk
  opensc python3-pykcs11 gnutls-bin libnss3-tools pkcs11-dump valgrind p11-kit p11-kit-modules
  libnss3-dev libengine-pkcs11-openssl
  dpkg-dev lintian devscripts systemd mmdebstrap
  xdotool
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

wait_seconds=${VOKT_APT_WAIT:-600}
if ! [[ $wait_seconds =~ ^[0-9]+$ ]]; then
  echo "VOKT_APT_WAIT is a whole number of seconds, not \"$wait_seconds\"." >&2
  exit 2
fi
deadline=$((SECONDS + wait_seconds))

# apt-get, run again while another job holds one of its locks. apt itself waits for dpkg's lock
# (DPkg::Lock::Timeout), but not for the package lists' or the download folder's.
apt_get() {
  local said status
  said=$(mktemp)
  while :; do
    status=0
    { $SUDO apt-get -o DPkg::Lock::Timeout="$((deadline > SECONDS ? deadline - SECONDS : 0))" "$@" 2>&1 1>&3 |
      tee "$said" >&2; } 3>&1 || status=$?
    if [ "$status" -eq 0 ] || ! grep -qE "Could not get lock|Unable to acquire the dpkg frontend lock" "$said"; then
      rm -f "$said"
      return "$status"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      rm -f "$said"
      echo "Another package job has held Debian's package manager for ${wait_seconds} s (see above which" >&2
      echo "process). Run this again once it is done, or wait longer with VOKT_APT_WAIT=<seconds>." >&2
      return 1
    fi
    echo "Another package job holds Debian's package manager: waiting for it." >&2
    sleep 5
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update
  apt_get install -y --no-install-recommends "${missing[@]}"
fi
