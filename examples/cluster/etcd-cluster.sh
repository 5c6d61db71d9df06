#!/bin/sh
# A three-member etcd cluster on this one machine, for trying cluster mode:
# client URLs http://127.0.0.1:2379, :22379 and :32379, data under the
# directory given (default /tmp/nivralic-etcd). Runs in the foreground; Ctrl+C
# stops all three. In production each member runs on a machine of its own.
set -eu
data="${1:-/tmp/nivralic-etcd}"
cluster="m1=http://127.0.0.1:2380,m2=http://127.0.0.1:22380,m3=http://127.0.0.1:32380"
pids=""
for m in 1 2 3; do
    case $m in 1) c=2379 p=2380 ;; 2) c=22379 p=22380 ;; 3) c=32379 p=32380 ;; esac
    etcd --name "m$m" --data-dir "$data/m$m" \
        --listen-client-urls "http://127.0.0.1:$c" --advertise-client-urls "http://127.0.0.1:$c" \
        --listen-peer-urls "http://127.0.0.1:$p" --initial-advertise-peer-urls "http://127.0.0.1:$p" \
        --initial-cluster "$cluster" --initial-cluster-token nivralic-example --initial-cluster-state new \
        >"$data-m$m.log" 2>&1 &
    pids="$pids $!"
done
trap 'kill $pids 2>/dev/null; wait' INT TERM
echo "etcd members running (logs: $data-m*.log); Ctrl+C stops them"
wait
