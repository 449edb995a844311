#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite: once in a build with
# the test hooks (RelWithDebInfo, into build/) and once in a Release build without them (into
# build-release/), where the tests that need the hooks skip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
RELEASE_BUILD_DIR="${RELEASE_BUILD_DIR:-build-release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)"
(cd "$BUILD_DIR" && ctest -j "$(nproc)" --output-on-failure --timeout 300)
# The whole suite once more as users get it: a Release build, the test hooks compiled out.
cmake -S . -B "$RELEASE_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$RELEASE_BUILD_DIR" -j "$(nproc)"
(cd "$RELEASE_BUILD_DIR" && ctest -j "$(nproc)" --output-on-failure --timeout 300)
# The unit-level suites once more under AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/test-sanitize.sh
# The web client's worker pool and sign-in state once more under ThreadSanitizer.
bash tests/web/run-tsan.sh
