#!/bin/sh
# Installs what the license server needs on Debian 12: "run" for building and
# running it, "test" (the default) for its test suite as well, "bench" for the
# benchmark. Quiet and quick when everything is already there.
set -eu

run_packages="build-essential cmake pkg-config qtbase5-dev nlohmann-json3-dev libkainjow-mustache-dev libjs-bootstrap libsystemd-dev libsqlite3-dev libjs-chart.js libssl-dev"
test_packages="$run_packages openssl testssl.sh libqt5websockets5-dev chromium fonts-dejavu-core python3 iproute2 prometheus lintian systemd adduser sqlite3 etcd-server etcd-client haproxy strace procps python3-jsonschema dnsmasq-base g++-mingw-w64-x86-64-posix wine64"
bench_packages="$run_packages openssl python3 nginx-light wrk sqlite3 etcd-server etcd-client"

case "${1:-test}" in
    run) packages="$run_packages" ;;
    test) packages="$test_packages" ;;
    bench) packages="$bench_packages" ;;
    *) echo "usage: $0 [run|test|bench]" >&2; exit 2 ;;
esac

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "setup: missing packages:$missing; run this script as root" >&2
    exit 1
fi
echo "setup: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
