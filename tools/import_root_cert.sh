#!/bin/sh
# import_root_cert CERTFILE
#
# Installs Veltrisko's root certificate (PEM or DER) into the current user's
# NSS certificate databases, trusted to identify web sites: the shared
# database of Chromium-based browsers (~/.pki/nssdb, created when missing)
# and every Firefox profile that has a cert9.db. Safe to run again: any
# certificate already under the nickname is replaced.
#
# Exit status: 0 when every database took it, 1 when one did not, 2 on a
# usage error.
set -u

nick="Veltrisko Root"
trust="C,,"

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: import_root_cert CERTFILE" >&2
  exit 2
fi
cert="$1"

# The proxy writes the file on its first start, which may still be under way.
tries=0
while [ ! -s "$cert" ] && [ "$tries" -lt 20 ]; do
  sleep 0.5
  tries=$((tries + 1))
done
if [ ! -s "$cert" ]; then
  echo "import_root_cert: no certificate at $cert" >&2
  exit 1
fi
if ! command -v certutil >/dev/null 2>&1; then
  echo "import_root_cert: certutil not found (Debian package libnss3-tools)" >&2
  exit 1
fi
if [ -z "${HOME:-}" ]; then
  echo "import_root_cert: HOME is not set" >&2
  exit 1
fi

ascii=""
if grep -q -- "-----BEGIN CERTIFICATE-----" "$cert"; then ascii="-a"; fi

status=0
install_into() {
  dir="$1"
  db="sql:$dir"
  removed=0
  while [ "$removed" -lt 10 ] && certutil -L -d "$db" -n "$nick" >/dev/null 2>&1; do
    certutil -D -d "$db" -n "$nick" >/dev/null 2>&1 || break
    removed=$((removed + 1))
  done
  # shellcheck disable=SC2086
  if certutil -A -d "$db" -n "$nick" -t "$trust" $ascii -i "$cert" >/dev/null 2>&1; then
    if [ "$removed" -gt 0 ]; then
      echo "import_root_cert: replaced \"$nick\" in $dir"
    else
      echo "import_root_cert: added \"$nick\" to $dir"
    fi
  else
    echo "import_root_cert: could not add \"$nick\" to $dir" >&2
    status=1
  fi
}

chromium_db="$HOME/.pki/nssdb"
if [ ! -f "$chromium_db/cert9.db" ]; then
  if mkdir -p "$chromium_db" && chmod 700 "$HOME/.pki" "$chromium_db" &&
    certutil -N -d "sql:$chromium_db" --empty-password >/dev/null 2>&1; then
    echo "import_root_cert: created $chromium_db"
  else
    echo "import_root_cert: could not create $chromium_db" >&2
    status=1
  fi
fi
[ -f "$chromium_db/cert9.db" ] && install_into "$chromium_db"

for profile in "$HOME"/.mozilla/firefox/*/; do
  [ -f "${profile}cert9.db" ] || continue
  install_into "${profile%/}"
done

exit "$status"
