#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Kiv needs.
# Idempotent; run as root (or through sudo) on Debian 12.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git clang-format lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets (scripts/fuzz.sh): clang with libFuzzer and its sanitizer runtimes
  clang-16 libclang-rt-16-dev
  # libraries
  libfmt-dev nlohmann-json3-dev libicu-dev libre2-dev libsqlite3-dev libsodium-dev
  libbrotli-dev brotli libcurl4-openssl-dev libssl-dev libasio-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libpulse-dev libwebrtc-audio-processing-dev libsecret-1-dev
  libx11-dev libxtst-dev libxfixes-dev libxi-dev libxres-dev libatspi2.0-dev at-spi2-core
  libxcb1-dev libx11-xcb-dev libxcb-res0-dev libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-xkb-dev libxkbcommon-dev
  # headless desktop for the GUI, audio and keyring tests
  xvfb xauth x11-utils x11-apps x11-xkb-utils openbox xdotool imagemagick
  dbus-daemon dbus-bin dbus-x11 libglib2.0-bin python3 python3-gi gir1.2-gtk-3.0 gir1.2-atspi-2.0
  pulseaudio pulseaudio-utils espeak-ng sox gnome-keyring libsecret-tools
  fonts-wqy-microhei
  # delivery targets of the screen tests and the delivery bench
  xterm sakura chromium xclip
  # signs the update manifests of the updater tests
  minisign
)
# The browser tests' runner needs node and npm; a machine with its own node
# keeps it.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages present"
else
  SUDO=
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -o DPkg::Lock::Timeout=600
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

# The browser tests' pinned packages (never a browser download): installed
# once per lock file, which also fills the project's own npm cache (ui-tests/.npm-cache)
# that the offline test run uses.
ui_tests="$(dirname "$0")/../ui-tests"
stamp="$ui_tests/node_modules/.kiv-lock"
if ! cmp -s "$ui_tests/package-lock.json" "$stamp" 2>/dev/null; then
  echo "setup: installing the browser test packages"
  (cd "$ui_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --cache .npm-cache --no-audit --no-fund --loglevel=error)
  cp "$ui_tests/package-lock.json" "$stamp"
fi
