#!/usr/bin/env bash
# Builds the Debian and RPM packages of velmot-desktop.
#   scripts/package.sh                      a release tree in build-release/: the tested optimisation
#                                           level (-O2) and hardening, no tests, no benchmarks;
#                                           cpack strips it
#   scripts/package.sh BUILD_DIR [args...]  an existing (or new) tree, configured with the given args
# Installs the dependencies first, as scripts/run.sh and scripts/test.sh do. The packages land in
# BUILD_DIR/packages/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
if (($#)); then
  dir=$1
  shift
  args=("$@")
else
  dir=$root/build-release
  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOT_BUILD_TESTS=OFF -DVELMOT_BUILD_BENCHMARKS=OFF -DVELMOT_WERROR=ON)
fi
"$root/scripts/build.sh" "$dir" "${args[@]}"
rm -rf "$dir/packages"
cmake --build "$dir" --target package
ls -1 "$dir"/packages/*.deb "$dir"/packages/*.rpm
