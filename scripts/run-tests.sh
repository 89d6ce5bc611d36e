#!/usr/bin/env bash
# Builds everything and runs every test suite.
#   scripts/run-tests.sh                 the default (RelWithDebInfo) build
#   scripts/run-tests.sh asan tsan       the sanitizer builds as well
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# The Wine tests of the default build run the Windows images: their toolchain and Wine too.
bash scripts/install-deps.sh "${ORV_BUILD_PACKAGES[@]}" "${ORV_TEST_PACKAGES[@]}" \
  "${ORV_WINDOWS_PACKAGES[@]}" "${ORV_WINE_PACKAGES[@]}"
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default)
jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "=== build and test: $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
