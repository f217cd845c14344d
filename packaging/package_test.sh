#!/usr/bin/env bash
# package_test.sh BUILD_DIR
#
# Builds the Debian package from BUILD_DIR (cpack), installs it into a scratch
# root with dpkg, runs the installed programs there (help texts, the shipped
# rule base, the filter answering an ad request through its proxy with 204),
# then purges it and checks that nothing is left behind. Nothing leaves
# 127.0.0.1 and the machine's own dpkg database is not touched.
#
# Needs root (dpkg installs files owned by root): otherwise it exits 77,
# which CTest reports as skipped.
set -euo pipefail

build="$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "package_test: skipped: installing a package into a scratch root needs root"
  exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/veltrisko-package-XXXXXX")"
filter_pid=""
cleanup() {
  if [ -n "$filter_pid" ]; then kill "$filter_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package_test: FAILED: $*" >&2
  exit 1
}

# 1. The package, from this build.
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack"
fi
deb="$(ls "$work"/out/veltrisko_*.deb)"
echo "package: $deb"
dpkg-deb --info "$deb" >"$work/info"
grep -q "^ Package: veltrisko$" "$work/info" || fail "package name"
grep -q "^ Depends: .*libc6" "$work/info" || fail "no library dependencies: $(cat "$work/info")"
dpkg-deb --contents "$deb" | awk '{print $6}' >"$work/contents"
# Everything under /usr; nothing under /etc (no service is switched on).
if grep -v '^\./usr/' "$work/contents" | grep -v '^\./$' | grep -q .; then
  fail "files outside /usr: $(grep -v '^\./usr/' "$work/contents")"
fi

# 2. Install into a scratch root. Maintainer scripts run outside a chroot with
# DPKG_ROOT set, which they honour.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root=(dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends)
"${dpkg_root[@]}" --install "$deb" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "dpkg --install"
}
dpkg --root="$root" --status veltrisko | grep -q "^Status: install ok installed" ||
  fail "not installed"

lib="$root/usr/lib/veltrisko"
for f in veltrisko veltrisko-filter veltrisko-rules import_root_cert; do
  [ -x "$lib/$f" ] || fail "$lib/$f missing or not executable"
done
[ -s "$lib/urlbase_b.dat.enc" ] || fail "no rule base"
for c in veltrisko veltrisko-filter veltrisko-rules; do
  [ "$(readlink "$root/usr/bin/$c")" = "../lib/veltrisko/$c" ] || fail "/usr/bin/$c link"
  zcat "$root/usr/share/man/man1/$c.1.gz" | grep -q "^\.TH" || fail "manual page of $c"
done
[ -s "$root/usr/share/icons/hicolor/scalable/apps/veltrisko.svg" ] || fail "icon"
desktop="$root/usr/share/applications/veltrisko.desktop"
[ -s "$desktop" ] || fail "desktop entry"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$desktop" || fail "desktop entry is not valid"
fi
file "$lib/veltrisko-filter" 2>/dev/null | grep -q "not stripped" && fail "programs not stripped"

# On removal the installed service program takes the service away (unit file
# in /etc included); an upgrade leaves it. The installed script runs here with
# its program replaced by one that records its arguments, so nothing of this
# machine's own services is touched.
prerm="$root/var/lib/dpkg/info/veltrisko.prerm"
[ -x "$prerm" ] || fail "no prerm script"
service_program="$(sed -n 's|^service_program="\(.*\)"$|\1|p' "$prerm")"
[ "$service_program" = /usr/lib/veltrisko/veltrisko-service ] ||
  fail "prerm names the service program '$service_program'"
[ -x "$root$service_program" ] || fail "$service_program is not installed"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/service-calls" >"$work/fake-service"
chmod 755 "$work/fake-service"
sed "s|^service_program=.*|service_program=\"$work/fake-service\"|" "$prerm" >"$work/prerm"
for action in remove "upgrade 1.0"; do
  # shellcheck disable=SC2086
  env -u DPKG_ROOT sh "$work/prerm" $action || fail "prerm $action"
done
[ "$(cat "$work/service-calls" 2>/dev/null)" = remove ] ||
  fail "prerm ran the service program with: $(cat "$work/service-calls" 2>/dev/null)"

# 3. The installed programs run.
"$root/usr/bin/veltrisko-filter" --help >"$work/help" || fail "veltrisko-filter --help"
grep -q "^usage: veltrisko-filter" "$work/help" || fail "help text: $(cat "$work/help")"
"$root/usr/bin/veltrisko-rules" --help | grep -q "^usage: veltrisko-rules" || fail "veltrisko-rules --help"
verdict="$(printf 'http://127.0.0.1:9/adbanners/x.gif\t\nhttp://127.0.0.1:9/index.html\t\n' |
  "$root/usr/bin/veltrisko-rules" match --block "$lib/urlbase_b.dat.enc" | tr '\n' ' ')"
[ "$verdict" = "block pass " ] || fail "shipped rule base answers: $verdict"

# The filter from its installed folder, in a home of its own, with curl
# counted as a browser: an ad request gets 204 without any server behind it.
home="$work/home"
mkdir -p "$home" "$work/run"
chmod 700 "$work/run"
# A free port for the transparent listener, not the machine's.
transparent_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_RUNTIME_DIR="$work/run" \
  "$root/usr/bin/veltrisko-filter" --enable --set proxy_port=0 --set extra_browsers=curl \
  --set "transparent_port=$transparent_port" \
  >"$work/filter.out" 2>"$work/filter.err" &
filter_pid=$!
port=""
for _ in $(seq 1 100); do  # at most 20 s
  # The file may not exist yet: the filter starts in the background.
  port="$(sed -n 's|^Proxy: http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/filter.out" 2>/dev/null || true)"
  [ -n "$port" ] && break
  kill -0 "$filter_pid" 2>/dev/null || break
  sleep 0.2
done
[ -n "$port" ] || fail "installed filter did not start: $(cat "$work/filter.err")"
status="$(curl -q -s -o /dev/null -w '%{http_code}' --max-time 20 --noproxy '' \
  -x "http://127.0.0.1:$port" "http://127.0.0.1:9/adbanners/x.gif" || true)"
[ "$status" = 204 ] || fail "ad request through the installed filter got '$status'"
kill -TERM "$filter_pid"
wait "$filter_pid" || fail "filter exit status $?"
filter_pid=""

# 4. Purge: nothing of the package is left, and no stray file either.
"${dpkg_root[@]}" --purge veltrisko >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log" >&2
  fail "dpkg --purge"
}
if dpkg --root="$root" --status veltrisko >/dev/null 2>&1; then fail "still known to dpkg"; fi
left="$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/*")"
[ -z "$left" ] || fail "left behind: $left"
echo "package_test: installed, ran and purged cleanly"
