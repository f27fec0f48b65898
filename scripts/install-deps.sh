#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: returns quickly when everything is already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get)" >&2
  exit 1
fi

BACKPORTS=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang lld
  libclang-rt-dev
  libgnutls28-dev libasio-dev libargon2-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-gnutls-dev
  libimgui-dev libglfw3-dev libx11-dev libgl-dev libgl1-mesa-dri libfreetype-dev
  fonts-dejavu-core fonts-noto-color-emoji fonts-fork-awesome
  libavcodec-dev libavutil-dev
  libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-randr0-dev libxcb-xtest0-dev
  libxcb-xfixes0-dev libxcb-keysyms1-dev libxcb-xkb-dev libxkbcommon-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-xserver-utils x11-xkb-utils xdotool x11-utils xkb-data
  iproute2 nftables ffmpeg libyuv-dev imagemagick ccache
  golang-go golang-github-lucas-clemente-quic-go-dev
)

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

need_main=$(missing "${PACKAGES[@]}")
need_bp=$(missing "${BACKPORTS[@]}")
if [ -z "$need_main" ] && [ -z "$need_bp" ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo 'deb http://deb.debian.org/debian bookworm-backports main' > /etc/apt/sources.list.d/bookworm-backports.list
fi
apt-get update -qq
# shellcheck disable=SC2086
[ -z "$need_main" ] || apt-get install -y -qq --no-install-recommends $need_main
# shellcheck disable=SC2086
[ -z "$need_bp" ] || apt-get install -y -qq --no-install-recommends -t bookworm-backports $need_bp
