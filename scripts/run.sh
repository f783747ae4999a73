#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs the service in the foreground the
# way the installed service runs: the Linux stand-ins for ipconfig, netsh, arp and nbtstat first on
# PATH, and the system's OpenVPN at openvpn/32/openvpn.exe beside the program (build/run mirrors
# the installed directory). Run it as root: OpenVPN opens tun devices and sets addresses.
# The data directory defaults to /var/lib/skerrivane (set STATE_DIRECTORY to use another).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bash scripts/install-deps.sh
# Let ccache reuse objects across checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset release >/dev/null
cmake --build --preset release -j 2 --target skerrivane-service

run="$top/build/run"
mkdir -p "$run/openvpn/32"
ln -sfn "$top/build/release/skerrivane-service" "$run/skerrivane-service"
ln -sfn /usr/sbin/openvpn "$run/openvpn/32/openvpn.exe"

if [ "$(id -u)" -ne 0 ]; then
  echo "run: not root: OpenVPN will fail to open its tun device" >&2
fi
export PATH="$top/packaging/linux/bin:$PATH"
exec "$run/skerrivane-service"
