#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test.
#
#   ./test.sh [cmake configure options]     e.g. -DTARN_WERROR=ON -DCMAKE_BUILD_TYPE=Release
#
# Settings (environment):
#   TARN_TEST_BUILD_DIR   build directory (default build)
#   TARN_TEST_JOBS        tests run at once (default three per core: they mostly wait on sockets)
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${TARN_TEST_BUILD_DIR:-$src/build}
cores=$(nproc)

"$src/.ci/install-deps"
cmake -S "$src" -B "$build" "$@"
cmake --build "$build" -j"$cores"
ctest --test-dir "$build" --output-on-failure -j"${TARN_TEST_JOBS:-$((cores * 3))}"
