#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and nothing when they are all present.
#   scripts/install-deps.sh        the build and the tests (the sanitizers come with g++)
#   scripts/install-deps.sh fuzz   also clang and libFuzzer, for the fuzz targets
#   scripts/install-deps.sh bench  also wrk and nginx, for the side-by-side run of `make bench`
#   scripts/install-deps.sh clang  also clang 16, for the release build with clang
#   scripts/install-deps.sh arm64  also the aarch64 cross compiler and the :arm64 libraries (`make package-arm64`)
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
  # the Debian package (`make package`) and its tests: dpkg-shlibdeps and file (CPack finds
  # the binaries with it), lintian, systemd-analyze
  dpkg-dev lintian systemd file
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
if [[ "${1:-}" == clang ]]; then
  packages+=(clang-16)
fi
if [[ "${1:-}" == arm64 ]]; then
  # The Pi's libraries beside this machine's: every -dev package here is Multi-Arch: same.
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    [[ $(id -u) -eq 0 ]] && dpkg --add-architecture arm64 || sudo dpkg --add-architecture arm64
  fi
  packages+=(g++-aarch64-linux-gnu
             libboost1.81-dev:arm64 libboost-filesystem1.81-dev:arm64 libspdlog-dev:arm64 libfmt-dev:arm64
             libcurl4-openssl-dev:arm64 libssl-dev:arm64 libsodium-dev:arm64)
fi

# With a second architecture a name matches a package of each: "libssl-dev"
# means this machine's (or an arch-independent one), "libssl-dev:arm64" the Pi's.
native=$(dpkg --print-architecture)
installed() {
  local want=${1#*:} name=${1%%:*}
  [[ $1 == *:* ]] || want="($native|all)"
  dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null |
    grep -Eqx "$want install ok installed"
}

missing=()
for pkg in "${packages[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
