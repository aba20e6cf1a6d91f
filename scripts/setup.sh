#!/usr/bin/env bash
# Installs everything the project needs to build and test, from Debian's packages.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev llvm clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libmbedtls-dev
  libusb-1.0-0-dev libsystemd-dev
  umockdev libumockdev-dev libglib2.0-dev
  libssl-dev openssl
  libp11-kit-dev
  qt6-base-dev qt6-tools-dev libqt6uitools6 libqt6opengl6-dev libgl-dev libegl-dev libvulkan-dev libxkbcommon-dev
  xvfb xauth x11-utils fonts-noto-cjk
  opensc python3-pykcs11 gnutls-bin libnss3-tools pkcs11-dump valgrind p11-kit p11-kit-modules
  libnss3-dev libengine-pkcs11-openssl
  dpkg-dev lintian systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
