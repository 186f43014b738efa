#!/usr/bin/env bash
# Installs the dependencies, builds the application (and nothing else: no tests, no benchmarks)
# in build/, and starts it. Run it as the user who is to use the application, not as root: it
# asks for sudo only to install missing packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" --target velmot-desktop
exec "$root/build/bin/velmot-desktop"
