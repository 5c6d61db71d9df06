#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60):
#   sh fuzz/run.sh [SECONDS] [target...]
# Targets: fuzz_request_reader fuzz_response_reader fuzz_lease fuzz_json fuzz_license_file
# fuzz_signed_license fuzz_tls_handshake fuzz_library_answers. New
# inputs that reach new code go to build-fuzz/corpus/<target>; a crash leaves
# its input in build-fuzz/ and stops that target with a non-zero status.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"
[ $# -gt 0 ] && shift
targets="${*:-fuzz_request_reader fuzz_response_reader fuzz_lease fuzz_json fuzz_license_file fuzz_signed_license fuzz_tls_handshake fuzz_library_answers}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"

command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIVRA_FUZZ=ON >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets

status=0
for target in $targets; do
    case "$target" in
        fuzz_request_reader|fuzz_response_reader|fuzz_lease|fuzz_library_answers) dict="-dict=../fuzz/http.dict" ;;
        fuzz_tls_handshake) dict="" ;;
        *) dict="-dict=../fuzz/json.dict" ;;
    esac
    corpus="$build/corpus/$target"
    mkdir -p "$corpus"
    echo "fuzz: $target for $seconds s"
    # shellcheck disable=SC2086
    (cd "$build" && "./fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        $dict "corpus/$target" "../fuzz/seeds/$target") || status=1
done
exit $status
