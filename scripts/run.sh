#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs the service in the foreground.
# The data directory defaults to /var/lib/skerrivane (set STATE_DIRECTORY to use another).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Let ccache reuse objects across checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset release >/dev/null
cmake --build --preset release -j 2 --target skerrivane-service
exec build/release/skerrivane-service
