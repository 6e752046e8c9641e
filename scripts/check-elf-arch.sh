#!/usr/bin/env bash
# Exits 0 only when FILE is an ELF file for MACHINE, as readelf (binutils)
# names it in the "Machine:" line of the ELF header, for example
#   scripts/check-elf-arch.sh build-arm64/tovi-local-api AArch64
#   scripts/check-elf-arch.sh build/tovi-local-api 'Advanced Micro Devices X86-64'
# MACHINE must match that name whole (case-sensitive); "x86-64" is taken for
# the latter's long name.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 FILE MACHINE   (MACHINE as readelf -h names it, e.g. AArch64)" >&2
  exit 2
fi
file=$1
want=$2

if [[ ! -f "$file" ]]; then
  echo "$0: $file: no such file" >&2
  exit 1
fi
# Any readelf reads the header of any architecture's ELF file.
readelf=$(command -v readelf || command -v aarch64-linux-gnu-readelf || true)
if [[ -z "$readelf" ]]; then
  echo "$0: readelf not found (install binutils)" >&2
  exit 1
fi
# The first four bytes, so that a file that is not ELF gets a plain answer.
if [[ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" != '177ELF' ]]; then
  echo "$0: $file is not an ELF file" >&2
  exit 1
fi
if ! header=$(LC_ALL=C "$readelf" -h "$file" 2>&1); then
  echo "$0: readelf cannot read $file: $header" >&2
  exit 1
fi
machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
[[ "$want" == x86-64 ]] && want='Advanced Micro Devices X86-64'
if [[ "$machine" != "$want" ]]; then
  echo "$0: $file is an ELF file for '$machine', not '$want'" >&2
  exit 1
fi
echo "$file: ELF for $machine"
