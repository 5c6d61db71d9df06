#!/bin/sh
# Installs what building, running and testing the license server needs on
# Debian 12. Quiet and quick when everything is already there.
set -eu

packages="build-essential cmake qtbase5-dev nlohmann-json3-dev \
libkainjow-mustache-dev libjs-bootstrap libqt5websockets5-dev chromium fonts-dejavu-core"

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
