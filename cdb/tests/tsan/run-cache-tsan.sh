#!/bin/bash
# Builds the write cache's stress test alone with the thread sanitizer (the
# rest of the test build uses the address sanitizer, which cannot be mixed
# with it) and runs it.
set -euo pipefail
src=$1
out=$2
mkdir -p "$out"
cxx=${CXX:-g++}
if command -v ccache >/dev/null 2>&1; then cxx="ccache $cxx"; fi
$cxx -std=c++20 -O1 -g -fsanitize=thread -I"$src" -o "$out/cdb_cache_tsan" \
  "$src/cdb/tests/tsan/CacheStress.cpp" "$src/cdb/Ccdb_CacheManager.cpp" "$src/cdb/OsWrap.cpp" \
  "$src/cdb/OsWrapSync.cpp" -lpthread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$out/cdb_cache_tsan"
