#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libopencv-dev libopencv-contrib-dev
  libceres-dev libeigen3-dev libgoogle-glog-dev
  libglfw3-dev libglew-dev libglm-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libtinygltf-dev libimgui-dev libsuitesparse-dev libopenexr-dev
  xvfb xauth libgl1-mesa-dri xdotool imagemagick x11-utils
  clang libclang-rt-14-dev
  pybind11-dev python3-dev python3-numpy python3-pytest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
