#!/usr/bin/env bash
# run.sh PROGRAM CORPUS WORK SECONDS: one bounded fuzzing run. New inputs go
# to WORK (the corpus in the tree is only read); a failing input is left in
# WORK as crash-*/timeout-*/oom-* and named in the output, to be added to the
# corpus once the fault is mended.
set -euo pipefail
program=$1 corpus=$2 work=$3 seconds=$4
rm -rf "$work"
mkdir -p "$work/new"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/new" "$corpus"
