#!/bin/sh
# The Linux install and the stand-ins for the Windows commands.
#
# Usage: linux_install_test.sh BUILD_DIR SOURCE_DIR
#
# 1. A staged install (DESTDIR, prefix /opt/skerrivane-test) of BUILD_DIR: the layout, the OpenVPN
#    link, and a unit whose paths follow the prefix given at install time.
# 2. Each stand-in with the exact arguments the service uses: exit 0, and only the harmless Linux
#    commands chosen for them, seen through recording fakes of `ip` and `resolvectl`.
set -eu
build=$1
stand_ins=$2/packaging/linux/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# --- 1. Staged install ---
prefix=/opt/skerrivane-test
stage=$work/stage
if ! DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "cmake --install"
fi
lib=$stage$prefix/lib/skerrivane
[ -x "$lib/skerrivane-service" ] || fail "no executable $lib/skerrivane-service"
[ "$(readlink "$lib/openvpn/32/openvpn.exe")" = /usr/sbin/openvpn ] ||
  fail "openvpn/32/openvpn.exe does not link to /usr/sbin/openvpn"
for program in ipconfig netsh arp nbtstat; do
  [ -x "$lib/bin/$program" ] || fail "no executable stand-in $lib/bin/$program"
done
unit=$stage$prefix/lib/systemd/system/skerrivane.service
if [ -f "$unit" ]; then
  for line in \
    "ExecStart=$prefix/lib/skerrivane/skerrivane-service" \
    "Environment=PATH=$prefix/lib/skerrivane/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    "Group=skerrivane" "StateDirectory=skerrivane" "StateDirectoryMode=0750" \
    "Restart=on-failure" "WantedBy=multi-user.target"; do
    grep -qxF "$line" "$unit" || fail "the unit lacks the line: $line"
  done
  if grep -q '@' "$unit"; then fail "the unit holds an unreplaced @VARIABLE@"; fi
else
  fail "no unit at $unit"
fi
grep -q 'create the system group skerrivane on the target' "$work/install.log" ||
  fail "a staged install did not leave the group to the target"

# --- 2. Stand-ins ---
fakes=$work/fakes
calls=$work/calls
mkdir "$fakes"
for fake in ip resolvectl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$fake" "$calls" >"$fakes/$fake"
  chmod 755 "$fakes/$fake"
done

# Runs one stand-in, with the recording fakes on PATH, and compares what it ran with $1.
check() {
  expected=$1
  program=$2
  shift 2
  : >"$calls"
  status=0
  PATH=$stand_ins:$fakes:/usr/bin:/bin "$stand_ins/$program" "$@" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "'$program $*' exited $status"
  [ "$(cat "$calls")" = "$expected" ] ||
    fail "'$program $*' ran [$(cat "$calls")], expected [$expected]"
}

check "" ipconfig /all
grep -q 'Ethernet adapter \|TAP-Windows Adapter' "$work/out" &&
  fail "ipconfig /all lists an adapter: $(cat "$work/out")"
[ -s "$work/out" ] || fail "ipconfig /all printed nothing"

# The network reset, step by step, as the service runs it.
check "ip -4 route flush cache
ip -6 route flush cache" netsh interface ip delete destinationcache
check "" ipconfig /release
check "" ipconfig /renew
check "" arp -d '*'
check "" nbtstat -R
check "" nbtstat -RR
check "resolvectl flush-caches" ipconfig /flushdns
check "" ipconfig /registerdns
check "" netsh interface ip delete arpcache
check "" ipconfig

# Without ip and resolvectl on the machine every step still succeeds.
for command in "netsh interface ip delete destinationcache" "ipconfig /flushdns"; do
  status=0
  # shellcheck disable=SC2086
  PATH=$work/nowhere $stand_ins/$command >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "'$command' without ip or resolvectl exited $status"
done

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "PASSED"
