#!/usr/bin/env bash
# A sanitizer report fails the run that met it: each planted fault ends SanitizerPlant with a failing
# status before it goes on, even where the options ask the sanitizers to keep going.
#   SanitizerPlant.sh PLANT_PROGRAM
set -uo pipefail
plant=$1
failed=0
for mode in signed-overflow shift heap-overflow use-after-free; do
  output=$(ASAN_OPTIONS=halt_on_error=0:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=0:print_stacktrace=1 \
           "$plant" "$mode" 2>&1)
  status=$?
  if [ "$status" -eq 0 ] || [[ "$output" == *"went on"* ]]; then
    echo "FAIL $mode: the run went on after the report (status $status)"; echo "$output"; failed=1
  elif ! grep -Eq "runtime error|ERROR: AddressSanitizer" <<<"$output"; then
    echo "FAIL $mode: status $status without a sanitizer report"; echo "$output"; failed=1
  else
    echo "ok $mode: status $status, $(grep -Em1 'runtime error|ERROR: AddressSanitizer' <<<"$output")"
  fi
done
exit $failed
