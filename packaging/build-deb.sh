#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it
# with lintian (errors and warnings fail; the package's overrides, each with
# its reason, are in packaging/lintian-overrides):
#   packaging/build-deb.sh BUILD_DIR [--arch ARCH] [--no-lintian] [CPACK_ARGS...]
# The .deb goes to BUILD_DIR/deb/ and its path is printed last.
# --arch (or DEB_ARCH in the environment) builds for another Debian
# architecture, e.g. arm64 from a cross build: it is given to CPack as
# CPACK_DEBIAN_PACKAGE_ARCHITECTURE and to dpkg-shlibdeps as DEB_HOST_ARCH.
# Without it the architecture is the build's CPACK_DEBIAN_PACKAGE_ARCHITECTURE,
# or else this machine's (dpkg --print-architecture); a cross build passes
# --arch all the same, for dpkg-shlibdeps.
set -euo pipefail

usage() { sed -n '5,6s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
die() {
  printf 'build-deb.sh: %s\n' "$*" >&2
  exit 1
}

(($# >= 1)) || { usage >&2; die "BUILD_DIR is required"; }
build_dir=$1
shift
arch=${DEB_ARCH:-}
run_lintian=1
cpack_args=()
while (($#)); do
  case $1 in
    --arch)
      (($# >= 2)) || die "--arch needs a value"
      arch=$2
      shift 2
      ;;
    --no-lintian)
      run_lintian=""
      shift
      ;;
    *)
      cpack_args+=("$1")
      shift
      ;;
  esac
done

[[ -f $build_dir/CPackConfig.cmake ]] || die "$build_dir/CPackConfig.cmake is missing: configure $build_dir first"
build_dir=$(cd "$build_dir" && pwd)
out_dir=$build_dir/deb
if [[ -n $arch ]]; then
  [[ $arch =~ ^[a-z0-9][a-z0-9-]*$ ]] || die "$arch is not a Debian architecture name"
  cpack_args=(-D "CPACK_DEBIAN_PACKAGE_ARCHITECTURE=$arch" "${cpack_args[@]}")
  # dpkg-shlibdeps (run by CPack) looks up the libraries of this architecture.
  export DEB_HOST_ARCH=$arch
fi

# Only this run's package in the output directory.
rm -rf "$out_dir"
mkdir -p "$out_dir"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out_dir" "${cpack_args[@]}"

shopt -s nullglob
debs=("$out_dir"/*.deb)
shopt -u nullglob
((${#debs[@]} == 1)) || die "expected one package in $out_dir, found ${#debs[@]}"
deb=${debs[0]}
built_arch=$(dpkg-deb -f "$deb" Architecture)
[[ -z $arch || $built_arch == "$arch" ]] || die "$deb is for $built_arch, not $arch"

if [[ -n $run_lintian ]]; then
  command -v lintian >/dev/null || die "lintian is missing (scripts/install-deps.sh installs it)"
  echo "lintian $(basename "$deb"):"
  # Informational tags are shown too; only errors and warnings fail.
  lintian --fail-on error,warning --display-info "$deb"
  echo "lintian: no errors or warnings"
fi

echo "Debian package: $deb"
