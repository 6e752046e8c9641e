#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and nothing when they are all present.
#   scripts/install-deps.sh        the build and the tests (the sanitizers come with g++)
#   scripts/install-deps.sh fuzz   also clang and libFuzzer, for the fuzz targets
#   scripts/install-deps.sh bench  also wrk and nginx, for the side-by-side run of `make bench`
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-filesystem1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3-aiosmtpd openssl
  # the simulated appliance of `make run` (sim/) and its tests
  curl procps util-linux
  # the setup interface's end-to-end tests (tests/web): the browser playwright-core drives
  chromium
)
# node and npm for playwright-core, from Debian unless a node with its npm is
# already there (NodeSource's nodejs carries npm and conflicts with Debian's).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
if [[ "${1:-}" == fuzz ]]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi
if [[ "${1:-}" == bench ]]; then
  packages+=(wrk nginx-light)
fi

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
