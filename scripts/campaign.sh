#!/usr/bin/env bash
# Runs the robustness campaign (crash, I/O faults, concurrent use, hostile
# folders). "scripts/campaign.sh" runs the short form that ctest runs too;
# "scripts/campaign.sh long" kills maintain, upgrade and repair on a
# 100,000-client database 50 times each. KALVON_CAMPAIGN_CLIENTS, KALVON_CAMPAIGN_TRIALS and
# KALVON_CAMPAIGN_SEED override the sizes and the seed of the crash trials.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KALVON_CAMPAIGN_BUILD:-build/release}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target campaign_tests kalvon-upd-cli

case "${1:-short}" in
  short)
    "$build"/tests/campaign_tests
    ;;
  long)
    KALVON_CAMPAIGN_CLIENTS=${KALVON_CAMPAIGN_CLIENTS:-100000} \
    KALVON_CAMPAIGN_TRIALS=${KALVON_CAMPAIGN_TRIALS:-50} \
      "$build"/tests/campaign_tests --gtest_filter='CrashCampaign.*'
    ;;
  *)
    echo "usage: scripts/campaign.sh [short|long]" >&2
    exit 2
    ;;
esac
