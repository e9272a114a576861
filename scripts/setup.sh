#!/usr/bin/env bash
# Installs the Debian packages that the build needs, when they are missing.
# Usage: scripts/setup.sh [native|x86|win32|clang]...   (default: native)
set -euo pipefail

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(native)

packages=()
need_i386=0
for target in "${targets[@]}"; do
  case "$target" in
    native)
      packages+=(cmake make g++ googletest libgtest-dev libbenchmark-dev
                 nlohmann-json3-dev libsndfile1-dev libcli11-dev libtinyxml2-dev clang-format
                 librtaudio-dev jackd2 libcpp-httplib-dev chromium nodejs
                 pybind11-dev python3-dev python3-numpy python3-matplotlib python3-pytest python3-distributed)
      # Debian's npm, unless the installed Node.js brings its own.
      command -v npm >/dev/null || packages+=(npm) ;;
    clang)
      # The clang-sanitize and fuzz presets: clang with its sanitizer and
      # libFuzzer runtimes.
      packages+=(clang libclang-rt-14-dev) ;;
    x86)
      need_i386=1
      packages+=(g++-multilib libsndfile1-dev:i386 libtinyxml2-dev:i386) ;;
    win32)
      need_i386=1
      # The POSIX-thread MinGW compiler of the toolchain file, GoogleTest's
      # sources (built with it), and Wine (32-bit) to run the tests.
      packages+=(cmake make googletest g++-mingw-w64-i686 g++-mingw-w64-i686-posix
                 binutils-mingw-w64-i686 wine wine32) ;;
    *) echo "setup.sh: unknown target '$target' (native, x86, win32, clang)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The browser test of `othost play --ui` drives Chromium through
# puppeteer-core (from the npm registry, pinned by tests/ui/package-lock.json;
# it never fetches a browser of its own).
node_packages() {
  local ui
  ui="$(cd "$(dirname "$0")/.." && pwd)/tests/ui"
  for target in "${targets[@]}"; do
    if [ "$target" = native ] && [ ! -d "$ui/node_modules/puppeteer-core" ] && command -v npm >/dev/null; then
      echo "Installing puppeteer-core into tests/ui/node_modules"
      (cd "$ui" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
    fi
  done
  return 0
}
if [ ${#missing[@]} -eq 0 ]; then
  node_packages
  exit 0
fi

add_arch=""
if [ "$need_i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_arch="dpkg --add-architecture i386 && "
fi
cmd="${add_arch}apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}"
if [ "$(id -u)" != 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  echo "  $cmd" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
bash -c "$cmd"
node_packages
