#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer (-DKALVON_TSAN=ON, in build/tsan) and
# runs the ones whose work goes through the engine's threads: the engine's
# suites (read-ahead, write-behind, the hand-offs, the sorts, side-by-side
# index and table work), both operations' suites and the campaigns that run
# the operations with and without threads and side by side.
#
#   scripts/tsan.sh          the threaded suites (a few minutes)
#   scripts/tsan.sh all      every test of the build (ctest)
#
# A race or a lock-order inversion stops the test that met it and the script
# fails (halt_on_error); the report names both threads' stacks.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KALVON_TSAN_BUILD:-build/tsan}
jobs=${KALVON_TSAN_JOBS:-$(nproc)}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVON_TSAN=ON \
  -DKALVON_BUILD_GUI=OFF -DKALVON_BUILD_TESTS=ON >/dev/null
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"

case "${1:-threaded}" in
  threaded)
    cmake --build "$build" -j"$jobs" --target paradox_tests realtables_tests maintenance_tests \
      upgrade_tests campaign_tests kalvon-upd-cli
    "$build"/tests/paradox_tests
    "$build"/tests/realtables_tests
    "$build"/tests/maintenance_tests
    "$build"/tests/upgrade_tests
    "$build"/tests/campaign_tests --gtest_filter='ThreadsChangeNoOutcome.*:ConcurrentCampaign.*'
    ;;
  all)
    cmake --build "$build" -j"$jobs"
    (cd "$build" && ctest -j"$jobs" --output-on-failure)
    ;;
  *)
    echo "usage: scripts/tsan.sh [threaded|all]" >&2
    exit 2
    ;;
esac
echo "ThreadSanitizer found no race in the tests run."
