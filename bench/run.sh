#!/usr/bin/env bash
# Runs the benchmarks against the built engine and prints their tables.
set -euo pipefail
build=${1:-build}
"$build/bench/pexora_http_bench" "$build/engine/pexora-engine"
"$build/bench/pexora_busy_bench" "$build/engine/pexora-engine"
"$build/bench/pexora_tunnel_bench" "$build/engine/pexora-engine"
