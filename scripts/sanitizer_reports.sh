#!/usr/bin/env bash
# Prints every report the sanitizers wrote into the folder $1 (one file per
# process, named after its pid) and fails when there is any.
set -euo pipefail
dir=$1
shopt -s nullglob
reports=("$dir"/*)
if [ ${#reports[@]} -eq 0 ]; then
  echo "sanitizers: no findings"
  exit 0
fi
for r in "${reports[@]}"; do
  echo "==== $r"
  cat "$r"
done
echo "sanitizers: ${#reports[@]} report(s) in $dir"
exit 1
