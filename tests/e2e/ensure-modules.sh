#!/usr/bin/env bash
# Installs the browser tests' node modules (npm ci) unless node_modules already
# holds what package-lock.json names. Run by .ci/install-deps and as the CTest
# fixture of the e2e tests.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
stamp=node_modules/.tarn-installed
want=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" >"$stamp"
