#!/bin/sh
# Runs a client with no server list in a network and mount namespace of its
# own: a DNS server (dnsmasq) on the namespace's loopback names the license
# server by an SRV record in the search domain, a daemon serves there, and
# the resolver's configuration points at that DNS server only.
#   unshare --net --mount --propagation unchanged sh dns-discovery.sh DAEMON WORKDIR CLIENT [ARGUMENT...]
# Prints the client's output; its exit status is the client's.
set -eu
daemon="$1"
work="$2"
shift 2

# Mounts made here must reach no other namespace: every mount is made
# private, or, where that cannot be done (in a chroot "/" is no mount
# point), none may be shared. 77: this machine cannot run the test.
if ! mount --make-rprivate / 2>/dev/null && grep -q " shared:" /proc/self/mountinfo; then
    echo "dns-discovery: shared mounts that cannot be made private here" >&2
    exit 77
fi
ip link set lo up
printf 'nameserver 127.0.0.1\nsearch test.example\noptions attempts:1 timeout:2\n' > "$work/resolv.conf"
# Without a resolv.conf the resolver asks 127.0.0.1 already; the search
# domain comes from LOCALDOMAIN then.
[ -e /etc/resolv.conf ] && mount --bind "$work/resolv.conf" /etc/resolv.conf
export LOCALDOMAIN=test.example
# Client configuration files of this machine would be found first.
[ -d /etc/nivralic ] && mount --bind "$work" /etc/nivralic

dnsmasq --port=53 --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts --no-poll \
    --pid-file="$work/dnsmasq.pid" --log-facility="$work/dnsmasq.log" \
    --host-record=licenses.test.example,127.0.0.1 \
    --srv-host=_nivralic._tcp.test.example,licenses.test.example,8470,10
daemon_pid=""
trap 'kill "$(cat "$work/dnsmasq.pid")" 2>/dev/null || true; kill "$daemon_pid" 2>/dev/null || true' EXIT

cat > "$work/daemon.ini" <<INI
host=127.0.0.1
port=8470
licenseDirectory=$work/licenses
INI
"$daemon" -c "$work/daemon.ini" > "$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 50); do
    grep -q "Listening on" "$work/daemon.log" && break
    sleep 0.1
done

env -u NIVRALIC_SERVERS HOME="$work" XDG_CONFIG_HOME="$work/config" "$@"
