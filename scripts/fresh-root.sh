#!/bin/sh
# Runs one of the README's two commands as a newcomer would meet it: in a
# minimal Debian 12 root where nothing was installed by hand.
#   sh scripts/fresh-root.sh run    the run command, until the daemon listens
#   sh scripts/fresh-root.sh test   the test command
# Needs root. The root is made with debootstrap from the mirror this machine's
# own apt sources name, and kept as a tarball (in $NIVRA_FRESH_ROOT_CACHE,
# default /var/cache/nivralic-fresh-root) for the next run. Each run unpacks
# a new root, copies this checkout into it, installs the command's packages
# with the network, then runs the command in a network namespace of its own
# (loopback only, IPv4 and IPv6), so no port of this machine can disturb it
# and it disturbs none. Mounts live in a private mount namespace and every
# process in a PID namespace: both end with the run, and the root is removed,
# on failure too.
set -eu
cd "$(dirname "$0")/.."
checkout=$(pwd)

mode="${1:-}"
case "$mode" in
    run | test) ;;
    *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac
if [ "$(id -u)" != 0 ]; then
    echo "fresh-root: needs root (debootstrap, chroot, namespaces)" >&2
    exit 1
fi

cache="${NIVRA_FRESH_ROOT_CACHE:-/var/cache/nivralic-fresh-root}"
tarball="$cache/bookworm-minbase.tar"
work=$(mktemp -d /var/tmp/nivralic-fresh-root.XXXXXX)
root="$work/root"

cleanup() {
    status=$?
    # The mounts were private to the namespace that is gone now; refuse to
    # delete anything that is still mounted all the same.
    if grep -q " $root/" /proc/self/mountinfo; then
        echo "fresh-root: $root still has mounts; left in place" >&2
    else
        rm -rf --one-file-system "$work"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started=$(date +%s)
phase_started=$started
phase() {
    now=$(date +%s)
    echo "fresh-root: $1 ($((now - phase_started)) s)"
    phase_started=$now
}

# The first Debian mirror this machine's apt sources name for bookworm, in
# the one-line or the deb822 form.
host_mirror() {
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$list" ] || continue
        awk '$1 == "deb" && / bookworm( |$)/ {
                 for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit }
             }' "$list"
    done
    for sources in /etc/apt/sources.list.d/*.sources; do
        [ -f "$sources" ] || continue
        awk 'BEGIN { RS = "" }
             /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t\n]|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
                 if (match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/)) {
                     field = substr($0, RSTART, RLENGTH); sub(/^\n?URIs:[ \t]*/, "", field); print field; exit
                 }
             }' "$sources"
    done
}

install_host_tools() {
    missing=""
    command -v debootstrap >/dev/null || missing="$missing debootstrap"
    command -v ip >/dev/null || missing="$missing iproute2"
    if [ -n "$missing" ]; then
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends $missing >/dev/null
    fi
}

make_base_tarball() {
    mirror=$(host_mirror | head -n 1)
    if [ -z "$mirror" ]; then
        echo "fresh-root: this machine's apt sources name no bookworm mirror" >&2
        exit 1
    fi
    mkdir -p "$cache" "$work/base"
    echo "fresh-root: debootstrap --variant=minbase bookworm from $mirror"
    debootstrap --variant=minbase bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 || {
        tail -n 30 "$work/debootstrap.log" >&2
        exit 1
    }
    tar -C "$work/base" -cf "$tarball.part" .
    mv "$tarball.part" "$tarball"
    rm -rf --one-file-system "$work/base"
}

prepare_root() {
    mkdir "$root"
    tar -C "$root" -xf "$tarball"
    # As on a real machine: tests that drop privileges must reach their files.
    chmod 755 "$root"
    # The machine's own apt sources and settings, never the repository's.
    rm -f "$root/etc/apt/sources.list"
    cp -a /etc/apt/sources.list* "$root/etc/apt/" 2>/dev/null || true
    cp -a /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    mkdir "$root/src"
    if git -C "$checkout" rev-parse --git-dir >/dev/null 2>&1; then
        git -C "$checkout" ls-files -z --cached --others --exclude-standard \
            | tar -C "$checkout" --null --ignore-failed-read -T - -cf - | tar -C "$root/src" -xf -
    else
        tar -C "$checkout" --exclude='./build*' -cf - . | tar -C "$root/src" -xf -
    fi
}

# in_root NETWORK COMMAND: COMMAND in /src of the root, in private mount and
# PID namespaces, with /proc, /dev and a tmpfs /dev/shm; NETWORK "none" adds
# a network namespace of its own with only loopback up.
in_root() {
    network="$1"
    shift
    namespace_options="--mount --propagation private --pid --fork"
    [ "$network" = none ] && namespace_options="$namespace_options --net"
    # shellcheck disable=SC2086
    unshare $namespace_options sh -eu -c '
        root="$1"; network="$2"; command="$3"
        [ "$network" = none ] && ip link set lo up
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
        exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive sh -eu -c "cd /src && $command"
    ' in_root "$root" "$network" "$1"
}

# The run command until the daemon says it listens; then it is stopped (the
# PID namespace ends with it).
run_until_listening() {
    in_root none '
        sh scripts/run-example.sh >/tmp/run.log 2>&1 &
        i=0
        while ! grep -q "Listening on 127.0.0.1:8470" /tmp/run.log; do
            if ! kill -0 $! 2>/dev/null || [ $i -ge 1800 ]; then
                cat /tmp/run.log >&2
                echo "fresh-root: the run command never said it listens" >&2
                exit 1
            fi
            i=$((i + 1))
            sleep 1
        done
        tail -n 5 /tmp/run.log
        echo "fresh-root: the daemon listens; stopping it"
    '
}

install_host_tools
phase "host tools"
if [ ! -f "$tarball" ]; then
    make_base_tarball
    phase "base root made and kept as $tarball"
fi
prepare_root
phase "root unpacked, checkout copied"
in_root network "sh scripts/setup.sh $mode"
phase "packages for '$mode' installed"
case "$mode" in
    run) run_until_listening ;;
    test) in_root none "sh scripts/test.sh" ;;
esac
phase "the $mode command passed"
echo "fresh-root: $mode passed in $(($(date +%s) - started)) s"
