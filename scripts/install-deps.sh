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
  libmeshoptimizer-dev
  zlib1g-dev
  libpng-dev
  libtiff-dev
  xvfb xauth libgl1-mesa-dri xdotool imagemagick x11-utils
  clang libclang-rt-14-dev
  nodejs
  pybind11-dev python3-dev python3-numpy python3-pytest
)

# The official glTF validator, which the tests run on every mesh.glb they
# export: an npm package, pinned, in a folder of its own.
GLTF_VALIDATOR_VERSION=2.0.0-dev.3.10
GLTF_VALIDATOR_PREFIX=/usr/local/lib/lumevo-gltf-validator

install_gltf_validator() {
  local installed="$GLTF_VALIDATOR_PREFIX/node_modules/gltf-validator/package.json"
  if [ -f "$installed" ] && grep -q "\"version\": *\"$GLTF_VALIDATOR_VERSION\"" "$installed"; then
    return 0
  fi
  $SUDO mkdir -p "$GLTF_VALIDATOR_PREFIX"
  $SUDO npm install --prefix "$GLTF_VALIDATOR_PREFIX" --no-audit --no-fund \
    "gltf-validator@$GLTF_VALIDATOR_VERSION"
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's node comes without npm; a node that brings its own has it already.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
install_gltf_validator
