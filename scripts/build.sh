#!/usr/bin/env bash
# Configures and builds Tarnwick into ./build (Ninja, ccache when present).
#
# A fresh clone builds from the compiler cache that another checkout warmed: no compiled object
# holds the path of its checkout (tests find the checkout and the build when they run,
# tests/support/TestPaths.h; a target's own paths are given with twk_test_paths), and precompiled
# headers are off when ccache is used (-DTWK_PRECOMPILED_HEADERS=ON turns them on; GCC's header
# differs from one build folder to another, so their users never hit the cache across checkouts).
# Measured on cores 4-7 of a busy host with TWK_JOBS=2: a second fresh clone after a first took
# 2 min 51 s, 584 of its 584 compiler calls cache hits (26 of them through the preprocessor: Qt's
# test module defines its folders for its users); with precompiled headers such a build took about
# 19 min, 200-270 of ~600 calls missing. Their absence costs a cold build about 100 processor
# seconds (24 sources compiled both ways: 0.1-1.2 s more per source on average per group, over
# ~250 sources), less the precompiled headers' own compiles.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TWK_BUILD_DIR:-$here/build}"
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$here"
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
fi
jobs="${TWK_JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs"
