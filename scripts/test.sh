#!/bin/sh
# Installs what is missing, builds the server and its tests, runs the suite.
# Extra arguments go to CMake, e.g. -DNIVRA_TSAN=ON with BUILD_DIR=build-tsan.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh test
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build" && ctest -j "$(nproc)" --output-on-failure
