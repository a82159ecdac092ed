#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in build/fuzz, makes their
# seed inputs and runs them.
#
#   scripts/fuzz.sh smoke            each target for FUZZ_SMOKE_SECONDS (15) seconds
#   scripts/fuzz.sh long [SECONDS]   each target for SECONDS (600), one after the other
#   scripts/fuzz.sh build            only builds the targets and makes the seeds
#
# Seeds are made at run time, never committed: the files of a demo database
# (kalvon-upd-cli demo), the real tables under KALVON_FIXTURES_DIR (default
# ../shared/fixtures/paradox) when that folder exists, the statements of the
# version change, a few INI files; fuzz/regressions/<target>/ (committed, the
# inputs of past findings) is read as a corpus too. Any finding — a crash, an
# exception other than the engine's error, a sanitizer report, a leak, a
# timeout, an allocation over 2 GB — fails the run; the log is in
# build/fuzz/logs/<target>-<mode>.log and the input in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-smoke}
case "$mode" in
  smoke) seconds=${FUZZ_SMOKE_SECONDS:-15} ;;
  long) seconds=${2:-600} ;;
  build) seconds=0 ;;
  *)
    echo "usage: scripts/fuzz.sh smoke | long [SECONDS] | build" >&2
    exit 2
    ;;
esac

build=build/fuzz
fixtures=${KALVON_FIXTURES_DIR:-$PWD/../shared/fixtures/paradox}
all_targets=(header_fuzz table_fuzz salvage_fuzz value_fuzz primary_index_fuzz
             secondary_index_fuzz blob_fuzz sql_parser_fuzz ini_fuzz)
targets=("${all_targets[@]}")
# FUZZ_TARGETS="table_fuzz ini_fuzz" runs only those.
if [[ -n "${FUZZ_TARGETS:-}" ]]; then read -r -a targets <<<"$FUZZ_TARGETS"; fi

# Longest input per target: a data file's header, a few blocks of a table or
# an index, one field, one statement; the INI target goes past the reader's
# 64 KiB line limit.
declare -A max_len=([header_fuzz]=12288 [table_fuzz]=65536 [salvage_fuzz]=65536 [value_fuzz]=64
                    [primary_index_fuzz]=32768 [secondary_index_fuzz]=65536
                    [blob_fuzz]=16384 [sql_parser_fuzz]=4096 [ini_fuzz]=140000)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKALVON_BUILD_GUI=OFF -DKALVON_BUILD_TESTS=OFF -DKALVON_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target kalvon_fuzz kalvon-fuzz-seeds kalvon-upd-cli >/dev/null

# --- seeds ---------------------------------------------------------------------------------
seeds=$build/seeds
rm -rf "$seeds"
for t in "${all_targets[@]}"; do mkdir -p "$seeds/$t"; done
"$build/kalvon-upd-cli" demo "$seeds/demo" --clients 200 >/dev/null
"$build/kalvon-upd-cli" demo "$seeds/demo-old" --layout old --clients 20 >/dev/null

sources=("$seeds/demo")
[[ -d "$fixtures" ]] && sources+=("$fixtures") || echo "fuzz: no fixtures at $fixtures (demo seeds only)"

# Plain files, by extension in any case: data files to the header and table
# targets, .X files (data-file layout) to the header target, .PX and .Y files
# (the same tree layout) to the index target.
n=0
for dir in "${sources[@]}"; do
  while IFS= read -r -d '' f; do
    name=$(basename "$f")
    ext=${name##*.}
    ext=${ext^^}
    seed="$(printf '%03d' $((n++)))-$name"
    case "$ext" in
      DB) cp "$f" "$seeds/header_fuzz/$seed"; cp "$f" "$seeds/table_fuzz/$seed"
          cp "$f" "$seeds/salvage_fuzz/$seed" ;;
      PX | Y[0-9A-F][0-9A-F] | YG[0-9A-F]) cp "$f" "$seeds/primary_index_fuzz/$seed" ;;
      X[0-9A-F][0-9A-F] | XG[0-9A-F]) cp "$f" "$seeds/header_fuzz/$seed" ;;
    esac
  done < <(find "$dir" -type f -print0)
  sub=$(printf '%s' "$dir" | tr -c 'A-Za-z0-9' '_')
  while IFS= read -r -d '' d; do
    mkdir -p "$seeds/xy-$sub"
    "$build/fuzz/kalvon-fuzz-seeds" xy "$d" "$seeds/xy-$sub" >/dev/null
    "$build/fuzz/kalvon-fuzz-seeds" blob "$d" "$seeds/blob_fuzz" >/dev/null
  done < <(find "$dir" -type d -print0)
  if [[ -d "$seeds/xy-$sub" ]]; then
    for f in "$seeds/xy-$sub"/*; do [[ -e "$f" ]] && mv "$f" "$seeds/secondary_index_fuzz/$sub-$(basename "$f")"; done
    rmdir "$seeds/xy-$sub"
  fi
done

# Field values: type byte, size byte, code page byte, the stored bytes, a date text.
printf '\x01\x00\x00\x80\x0b\x1e\x4f2024-02-29' >"$seeds/value_fuzz/date"
printf '\x00\x05\x03Kalv\xf3' >"$seeds/value_fuzz/alpha"
printf '\x05\x00\x00\xc0\x5e\xdd\x2f\x1a\x9f\xbe\x77' >"$seeds/value_fuzz/currency"
printf '\x0f\x02\x00\xc2\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x12\x34\x50' \
  >"$seeds/value_fuzz/bcd"
printf '\x0d\x09\x00\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x00\x00\x00\x00' \
  >"$seeds/value_fuzz/timestamp"
printf '\x0c\x00\x00\x80\x36\xee\x80' >"$seeds/value_fuzz/time"

# Statements: those of the version change (from an old-layout demo), and the
# other forms the parser knows.
i=0
while IFS= read -r line; do
  printf '%s' "$line" >"$seeds/sql_parser_fuzz/upgrade-$((i++))"
done < <("$build/kalvon-upd-cli" upgrade "$seeds/demo-old" --dry-run)
printf '%s' "UPDATE \"ugyfel\" SET nev = 'O''Brien', kor = -1.5e3, datum = NULL;" \
  >"$seeds/sql_parser_fuzz/update"
printf 'create table "t.db" (\n  a integer, "b c" char(255), d date, e float,\n  primary key (a)\n)' \
  >"$seeds/sql_parser_fuzz/create-lines"
printf 'INSERT INTO t VALUES (1, 2.5, 1e-3, '"'"'x'"'"', NULL)' >"$seeds/sql_parser_fuzz/insert-all"
printf 'ALTER TABLE t ADD COLUMN a INT, ADD b CHAR(3), c DATE' >"$seeds/sql_parser_fuzz/alter-add"

# INI files: the program's own key in its usual spellings and encodings.
ini=$seeds/ini_fuzz
printf '[Alapertek]\r\nUtvonal=C:\\Kalvon\\Data\r\n' >"$ini/crlf"
printf '\xef\xbb\xbf; comment\n[other]\nUtvonal=no\n[ alapertek ]\n  UTVONAL = "/srv/k\xc3\xa1lv\xc3\xb3n" \n' >"$ini/utf8-bom"
printf '[Alapertek]\nUtvonal=D:\\\xdcgyf\xe9l\\\xf5r\n' >"$ini/cp1250"
printf '[Alapertek]\nUtvonal=\n' >"$ini/empty-value"
printf "[Alapertek]\nUtvonal='quoted'\n[Alapertek]\nUtvonal=second\n" >"$ini/quoted"
{ printf '[Alapertek]\nUtvonal='; head -c 70000 /dev/zero | tr '\0' 'a'; printf '\xc3\xa1\n'; } >"$ini/long-line"

[[ "$mode" == build ]] && exit 0

# --- runs ----------------------------------------------------------------------------------
mkdir -p "$build/logs"
failed=()
start=$(date +%s)
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts" "fuzz/regressions/$t"
  log=$build/logs/$t-$mode.log
  set +e
  "$build/fuzz/$t" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 \
    -rss_limit_mb=2560 -malloc_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$seeds/$t" "fuzz/regressions/$t" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [[ $rc -ne 0 ]]; then
    failed+=("$t")
    echo "fuzz: $t FAILED after ${execs:-?} runs (exit $rc); log $log"
    grep -E -m5 'ERROR|runtime error|SUMMARY|property violated|uncaught|Test unit written' "$log" || true
  else
    echo "fuzz: $t ok, ${execs:-?} runs in ${seconds}s"
  fi
done
echo "fuzz: $mode run took $(($(date +%s) - start))s"
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
