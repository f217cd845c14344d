#!/usr/bin/env bash
# Sets up and builds Veltrisko, then runs the filter without a window
# (veltrisko-filter) with the default rule base beside it: a local proxy that
# answers ad requests with "204 No Content" and passes everything else.
# Give the browser the proxy address it prints (HTTP and HTTPS); Ctrl+C stops.
# Arguments go to veltrisko-filter (for example --set proxy_port=8500).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh" >&2
bin="$here/build/bin"
cat >&2 <<'TEXT'
Veltrisko filter: set the "Proxy:" address below as the browser's HTTP and HTTPS proxy
(chromium --proxy-server=http://127.0.0.1:8421, or the network settings). The root
certificate below is installed into your Chromium and Firefox certificate databases
by import_root_cert; trust it by hand elsewhere. Ctrl+C stops.
TEXT
exec "$bin/veltrisko-filter" --enable "$@"
