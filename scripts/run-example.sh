#!/bin/sh
# Installs what is missing, builds the server and runs it in the foreground on
# the example configuration: http://127.0.0.1:8470/ . Stop it with Ctrl+C.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$(nproc)" --target nivralicserver
exec ./build/app/nivralicserver -c examples/nivralicserver.ini
