#!/usr/bin/env bash
# Runs fuzz targets on their seed corpora, one after another.
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]   (all targets when none is named)
# Inputs that find new paths are kept in BUILD_DIR/fuzz-corpus/<target>; the
# seeds in fuzz/corpus/ are only read. A crash stops the run, and its input
# is left in BUILD_DIR/fuzz-artifacts/<target>/ for `BUILD_DIR/fuzz/fuzz_<target> FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(http_request json_request state_files redaction smtp_reply)
fi

for target in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  log="$build/fuzz-$target.log"
  mkdir -p "$corpus" "$artifacts"
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz_$target failed; the input is in $artifacts/ and the whole output in $log" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  kept=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  echo "fuzz_$target: ${runs:-?} runs in ${seconds} s, no crash; coverage ${cov:-?} edges, ${features:-?} features, corpus ${kept:-?} inputs"
done
