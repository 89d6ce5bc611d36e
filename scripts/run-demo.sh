#!/usr/bin/env bash
# Builds the tool and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
bash scripts/install-deps.sh "${ORV_BUILD_PACKAGES[@]}" "${ORV_TEST_PACKAGES[@]}"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target orv
exec build/default/tools/orv/orv demo "$@"
