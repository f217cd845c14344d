#!/usr/bin/env bash
# Builds the Debian package of Veltrisko and prints its path:
#
#   scripts/package.sh          # -> build-package/package/veltrisko_<version>_<arch>.deb
#   sudo apt install ./build-package/package/veltrisko_*.deb
#
# Installs the build's packages first (scripts/setup.sh --no-build), then
# builds a Release tree without tests in build-package/ (PACKAGE_BUILD_DIR
# to change it) and packs it with CPack. Everything but the path goes to
# standard error.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PACKAGE_BUILD_DIR:-$here/build-package}"

"$here/scripts/setup.sh" --no-build >&2
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRISKO_TESTS=OFF \
  -DVELTRISKO_WERROR=ON >&2
cmake --build "$build" -j"$(nproc)" >&2
rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" -B "$build/package" >&2
rm -rf "$build/package/_CPack_Packages"
deb="$(ls "$build"/package/veltrisko_*.deb)"
echo "$deb"
