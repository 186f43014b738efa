#!/usr/bin/env bash
# Installs the dependencies, builds what the tests need and runs every test:
#   1. the normal build (warnings as errors): unit, black-box and end-to-end tests;
#   2. the .deb and .rpm packed from that build, checked, and the .deb installed, started and removed;
#   3. a sanitizer build (ASan + UBSan): the unit tests and the web-view tests once more, with
#      leaks reported (leaks inside fontconfig, JavaScriptCore and libdbus themselves are suppressed by
#      tests/webview/lsan.supp, which names only those libraries).
# No test runs a benchmark, so no tree builds them (they are built when run), and the sanitizer
# tree builds only the programs of the labels it runs (`tests-unit`, `tests-webview`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)

# Line tables (-g1) are all the debug information a failing test's report needs, and full
# debug information is a large part of every unit's compile time; g++ generates the same code
# either way, and the packages are stripped.
"$root/scripts/build.sh" "$root/build" -DVELMOT_WERROR=ON -DVELMOT_PACKAGE_TESTS=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 600 -LE package)

"$root/scripts/package.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure -L package --timeout 600)

cmake -S "$root" -B "$root/build-asan" -G Ninja -DVELMOT_WERROR=ON -DVELMOT_SANITIZE=ON -DVELMOT_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$root/build-asan" --target tests-unit tests-webview
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$root/tests/webview/lsan.supp:print_suppressions=0" \
  ctest --output-on-failure -j "$jobs" -L 'unit|webview' --timeout 600)
