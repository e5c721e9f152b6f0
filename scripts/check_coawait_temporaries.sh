#!/usr/bin/env bash
# Fails when a co_await in the program's sources awaits a call whose argument
# is a temporary of class type built in place (see coawait_temporaries.query).
#
#   check_coawait_temporaries.sh BUILD_DIR    the program's sources under src/,
#                                             with BUILD_DIR's compile commands
#   check_coawait_temporaries.sh --self-test  the fixture in testdata/: exactly
#                                             its lines marked "// flagged" match
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
query="$here/coawait_temporaries.query"
clang_query="$(command -v clang-query-14 || command -v clang-query || true)"
if [ -z "$clang_query" ]; then
  echo "check_coawait_temporaries: clang-query is not installed (package clang-tools-14)" >&2
  exit 2
fi

# Prints "path:line" for each match in one file.
matches() {
  local out
  if ! out="$("$clang_query" -f "$query" "$@" 2>&1)"; then
    printf '%s\n' "$out" >&2
    return 1
  fi
  if printf '%s\n' "$out" | grep -q ' error: '; then
    printf '%s\n' "$out" >&2
    return 1
  fi
  printf '%s\n' "$out" | sed -n 's/^\([^ ]*\):\([0-9]*\):[0-9]*: note: "call" binds here$/\1:\2/p' | sort -u
}

if [ "${1:-}" = "--self-test" ]; then
  fixture="$here/testdata/coawait_fixture.cpp"
  found="$(matches "$fixture" -- -std=c++20 -xc++ | sed 's/.*://' | sort -n | tr '\n' ' ')"
  want="$(grep -n '// flagged$' "$fixture" | cut -d: -f1 | sort -n | tr '\n' ' ')"
  if [ "$found" != "$want" ]; then
    echo "check_coawait_temporaries: the fixture's flagged lines are [$want], the check found [$found]" >&2
    exit 1
  fi
  echo "check_coawait_temporaries: self-test passed (lines $want)"
  exit 0
fi

build="${1:?usage: check_coawait_temporaries.sh BUILD_DIR | --self-test}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check_coawait_temporaries: no $build/compile_commands.json" >&2
  exit 2
fi
export -f matches
export clang_query query build
mapfile -t files < <(cd "$root" && git ls-files 'src/*.cpp' 2>/dev/null || find src -name '*.cpp')
sources=()
for f in "${files[@]}"; do
  case "$f" in *_test.cpp) continue ;; esac
  if grep -q 'co_await' "$root/$f"; then
    sources+=("$root/$f")
  fi
done
report="$(printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" bash -c 'matches "$0" -p "$build"')" || {
  echo "check_coawait_temporaries: clang-query failed" >&2
  exit 2
}
if [ -n "$report" ]; then
  echo "A co_await here awaits a call with a temporary built in its arguments;"
  echo "make the argument a named local first (g++ 12 can destroy it twice):"
  printf '%s\n' "$report" | sed "s|^$root/||"
  exit 1
fi
echo "check_coawait_temporaries: ${#sources[@]} files, no co_await builds a temporary in its arguments"
