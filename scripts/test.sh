#!/bin/sh
# Installs what is missing, then builds and runs the whole test suite three
# times: a plain build, AddressSanitizer with UndefinedBehaviorSanitizer, and
# ThreadSanitizer. Each build has its own directory (build, build-asan,
# build-tsan), so a second run only rebuilds what changed.
#   sh scripts/test.sh            all three
#   sh scripts/test.sh plain      one of plain, asan, tsan
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh test

run_suite() {
    dir="$1"
    shift
    echo "test: $dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
    (cd "$dir" && ctest -j "$(nproc)" --output-on-failure)
}

for variant in ${1:-plain asan tsan}; do
    case "$variant" in
        plain) run_suite build ;;
        asan) run_suite build-asan -DNIVRA_ASAN=ON ;;
        tsan) run_suite build-tsan -DNIVRA_TSAN=ON ;;
        *) echo "usage: $0 [plain|asan|tsan]" >&2; exit 2 ;;
    esac
done
