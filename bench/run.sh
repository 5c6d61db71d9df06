#!/bin/sh
# The benchmark, in one command: installs what is missing (nginx-light, wrk),
# builds the daemon optimised, then runs it beside nginx on 127.0.0.1 and
# prints the table it writes into docs/performance.md. Takes about ten minutes;
# BENCH_SECONDS (default 10) sets the length of each row; BENCH_ONLY=cluster
# (library; held: the held leases, stop and restart; held_nginx: the held
# leases beside nginx; tls_held: the held TLS leases; many: 100,000 held
# leases; queue: the clients waiting
# in line; soak: 100,000 leases for ten minutes, dropped and resumed, not a
# row of the table) runs those rows
# alone and prints them without writing the table; BENCH_DAEMON runs another
# build of the daemon.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target nivralicserver nivralic >/dev/null
c++ -O2 -std=c++17 -Wall -Wextra -ILicenseServerLib bench/leaseload.cpp LicenseServerLib/http/HeadEnd.cpp \
    -lssl -lcrypto -o build-bench/leaseload
c++ -O2 -std=c++17 -Wall -Wextra -Ilibnivralic/include bench/libraryload.cpp -Lbuild-bench/libnivralic -lnivralic \
    -Wl,-rpath,"$PWD/build-bench/libnivralic" -o build-bench/libraryload
# The lease rows hold nearly 10,000 connections at each end.
ulimit -n "$(ulimit -Hn)"
exec python3 bench/run.py
