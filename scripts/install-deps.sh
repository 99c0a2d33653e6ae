#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and fuzz.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # libraries
  libssl-dev zlib1g-dev libuv1-dev libcurl4-openssl-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libcli11-dev libgtest-dev libgmock-dev libsodium-dev
  libwxgtk3.2-dev libtgowt-dev libqrencode-dev
  # the account service (tools/service); postgresql for its shared-database tests and bench
  libmicrohttpd-dev libsqlite3-dev libpq-dev postgresql libxml2-dev
  # its S3 storage tests: a one-node Ceph cluster with the RADOS Gateway
  ceph-mon ceph-osd radosgw ceph-common
  # fuzzing
  clang libfuzzer-14-dev
  # real peers used by the tests
  curl wget aria2 unzip libarchive-tools openssl python3 python3-cryptography
  python3-aiortc python3-aiosmtpd nginx-light chromium firefox-esr xvfb xclip xsel iproute2 procps zbar-tools
  # the desktop window test: keys and clicks, window dumps
  xdotool x11-apps x11-utils
  # the manual page, and the checks of it and of the shell completions
  help2man man-db zsh
)

# Node.js drives the browser tests; keep an existing installation (it may ship its own npm).
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
