#!/usr/bin/env bash
# Installs what building and testing kiv needs on a fresh Debian machine.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  valgrind
  libsndfile1-dev libcli11-dev
  libmpfr-dev qemu-user g++-aarch64-linux-gnu g++-mingw-w64-x86-64 wine64
  fluid-soundfont-gm timgm6mb-soundfont fluidsynth sox libfluidsynth-dev timidity time
  libvorbis-dev musescore-general-soundfont-small fluidr3mono-gm-soundfont
  gcc-avr avr-libc
  emscripten node-acorn nodejs chromium
  python3-dev pybind11-dev python3-numpy python3-pytest python3-setuptools python3-wheel python3-pip
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Some Node.js packages bring their own npm; Debian's comes apart.
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup: these packages are missing: ${missing[*]}" >&2
      echo "setup: not running as root and sudo is not installed; install them as root with:" >&2
      echo "  apt-get install ${missing[*]}" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
