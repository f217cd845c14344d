#!/usr/bin/env bash
# Installs what Veltrisko needs to build, run and test on Debian 12, then builds it.
# Safe to run again: packages already present are not fetched twice, and the
# build directory is reused.
#
#   scripts/setup.sh            install packages and build (Release, build/)
#   scripts/setup.sh --no-build install packages only
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # libraries
  libssl-dev libsqlite3-dev zlib1g-dev libre2-dev libpsl-dev publicsuffix libasio-dev libsystemd-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libjson-glib-dev xdg-utils
  # the pages: template compiler and runtime, MD5, the font (bundled at build time)
  handlebars node-blueimp-md5 fonts-open-sans
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils imagemagick webkit2gtk-driver dbus dbus-x11
  trayer python3-gi python3-dbus gir1.2-gtk-3.0
  curl libnss3-tools chromium firefox-esr wrk python3 zip unzip sqlite3 openssl
  # packaging (scripts/package.sh) and its test
  dpkg-dev desktop-file-utils file
  # the interception service (packet-filter rules, the privileged step) and the
  # desktop's proxy settings (GSettings on dconf)
  nftables libnftables-dev iproute2 pkexec polkitd dconf-service dconf-gsettings-backend dconf-cli gsettings-desktop-schemas
  libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

if [ "${1:-}" != "--no-build" ]; then
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    ${VELTRISKO_WERROR:+-DVELTRISKO_WERROR=ON}
  cmake --build "$here/build" -j"$(nproc)"
fi
