#!/usr/bin/env bash
# Installs the dependencies, checks the format, builds everything, runs clang-tidy and every test.
#   scripts/test.sh                the format gate, the build in build/, clang-tidy on src/ and
#                                  tools/, and the whole suite (benchmarks excluded)
#   scripts/test.sh --sanitizers   then the whole suite again under ASan+UBSan (build-asan/) and
#                                  the tests labelled Concurrency under TSan (build-tsan/)
#   scripts/test.sh --fuzz         then every fuzz target under libFuzzer (clang, build-fuzz/),
#                                  each for FUZZ_SECONDS (default 30) on a copy of its corpus
#   scripts/test.sh --valgrind     then one full in-process scrape under valgrind's memcheck
# Flags combine; any sanitizer report, fuzzer crash or memcheck error fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

sanitizers=0 fuzz=0 valgrind=0
for arg in "$@"; do
  case "$arg" in
    --sanitizers) sanitizers=1 ;;
    --fuzz) fuzz=1 ;;
    --valgrind) valgrind=1 ;;
    *) echo "usage: scripts/test.sh [--sanitizers] [--fuzz] [--valgrind]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh

jobs=$(nproc)
stage_start=$(date +%s)
stage() {
  local now
  now=$(date +%s)
  echo "== $1 (previous stage took $(( now - stage_start )) s)"
  stage_start=$now
}

stage "format"
scripts/check-format.sh

# The configurations are the presets of CMakePresets.json (default, asan, tsan, fuzz).
stage "default build and suite"
cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs"
ctest --preset default -j"$jobs"

# After the build: the checks read build/compile_commands.json and the generated headers.
stage "clang-tidy on src/ and tools/"
tidy_log=build/clang-tidy.log
if ! run-clang-tidy-14 -p build -j 2 -quiet "$root/(src|tools)/" >"$tidy_log" 2>&1; then
  sed 's/\x1b\[[0-9;]*m//g' "$tidy_log" | grep -E '(warning|error): ' | sort -u >&2 || true
  echo "clang-tidy found the faults above (the whole output is in $tidy_log)" >&2
  exit 1
fi

# Sanitizer reports go to files (one per process, children included) so that a report from an
# exporter child that a test killed is still seen; the run fails when any file appears.
check_reports() {
  local dir=$1
  if compgen -G "$dir/report*" >/dev/null; then
    echo "sanitizer reports in $dir:" >&2
    cat "$dir"/report* >&2
    return 1
  fi
}

if [ "$sanitizers" = 1 ]; then
  # The presets build at -O1 with line tables, and point the sanitizers' log_path at
  # <build>/sanitizer-reports/.
  stage "ASan+UBSan build and the whole suite"
  reports="$root/build-asan/sanitizer-reports"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j"$jobs"
  rm -rf "$reports" && mkdir -p "$reports"
  ctest --preset asan -j"$jobs"
  check_reports "$reports"

  stage "TSan build and the concurrency tests"
  reports="$root/build-tsan/sanitizer-reports"
  cmake --preset tsan >/dev/null
  # Only the executables whose tests are labelled Concurrency, and the exporter they start.
  cmake --build --preset tsan -j"$jobs"
  rm -rf "$reports" && mkdir -p "$reports"
  # One death test's child resolves a name, and the resolver's thread started after fork()
  # is beyond what TSan can follow; the preset leaves that test to the default and ASan stages.
  ctest --preset tsan -j"$jobs"
  check_reports "$reports"
fi

if [ "$fuzz" = 1 ]; then
  stage "libFuzzer build and runs"
  # The preset instruments every library for coverage, not only the target's own file.
  cmake --preset fuzz >/dev/null
  mapfile -t fuzzers < <(sed -n 's/^atera_add_fuzzer(\([A-Za-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt)
  cmake --build --preset fuzz -j"$jobs" --target "${fuzzers[@]}"
  seconds=${FUZZ_SECONDS:-30}
  for f in "${fuzzers[@]}"; do
    work="build-fuzz/fuzz-work/$f"
    rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
    cp -r "fuzz/corpus/$f/." "$work/corpus/"
    log="$work/fuzz.log"
    if ! ASAN_OPTIONS="halt_on_error=1:detect_leaks=1" \
         "build-fuzz/fuzz/$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
           -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1; then
      tail -n 60 "$log" >&2
      echo "fuzz target $f failed; the input is in $work/artifacts/" >&2
      exit 1
    fi
    echo "$f: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") executions in ${seconds} s"
  done
fi

if [ "$valgrind" = 1 ]; then
  stage "memcheck on one full in-process scrape"
  cmake --build build -j"$jobs" --target full_scrape_memcheck
  TZ=UTC valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite build/tests/reliability/full_scrape_memcheck
fi
stage "done"
