#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the benchmarks need.
# Idempotent: does nothing when everything is already installed.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config git
  libboost1.81-dev nlohmann-json3-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev libarchive-dev libsodium-dev libbrotli-dev libicu-dev
  libssl-dev libcairo2-dev libayatana-appindicator3-dev
  # tests
  googletest libgtest-dev libgmock-dev
  xvfb xauth dbus-x11 dbus-daemon x11-utils xdotool openbox
  python3 python3-websockets curl openssl minisign procps
  python3-gi gir1.2-webkit2-4.1
  # the installer's privileged copy (and its test with a throw-away user)
  sudo passwd
  # running: the desktop's default handler for the URLs a page opens
  xdg-utils
  # packages: dpkg-shlibdeps, rpmbuild, and their checks
  dpkg-dev rpm lintian desktop-file-utils python3-pil file
  # benchmarks
  libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
