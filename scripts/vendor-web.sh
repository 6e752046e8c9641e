#!/usr/bin/env bash
# Copies the interface's view library (htm with Preact, one ES module) from
# the pinned npm package into web/vendor/, with its version and licence.
# Run after changing its version in package.json; the copy is committed, so
# neither the device nor `make run` needs npm.
set -euo pipefail
cd "$(dirname "$0")/.."
npm ci --no-audit --no-fund --silent
version=$(node -p 'require("./node_modules/htm/package.json").version')
{
  echo "// htm ${version} (Apache-2.0, see LICENSE-htm) bundled with Preact (MIT, (c) Jason Miller): htm/preact/standalone.module.js"
  cat node_modules/htm/preact/standalone.module.js
  echo
} > web/vendor/htm-preact.js
cp node_modules/htm/LICENSE web/vendor/LICENSE-htm
echo "web/vendor/htm-preact.js: htm ${version}"
