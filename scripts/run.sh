#!/usr/bin/env bash
# Sets up and builds Veltrisko, then decides on URLs with the default rule
# base: one request per line on standard input ("url<TAB>referer"), one
# "block" or "pass" per line on standard output.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh" >&2
bin="$here/build/bin"
if [ -t 0 ]; then
  echo "Veltrisko rule check: type a URL per line (optionally TAB and a referer), Ctrl+D ends." >&2
fi
exec "$bin/veltrisko-rules" match --block "$bin/urlbase_b.dat.enc" "$@"
