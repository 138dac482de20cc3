#!/usr/bin/env bash
# netbill adding to a store as a real nfcapd rotates its files: nfcapd
# rotates every 2 seconds and runs `netbill --store STORE %d/%f` on each
# file it closes (-x), while v5send feeds it fourteen pieces of a generated
# day over some 30 seconds. Every netbill nfcapd runs must succeed and add
# its file once. nfcapd may stop without running the command on the file
# it closes as it stops: the operator's catch-up run over the directory
# adds what the store lacks and passes over the rest. Then the store holds
# each file once, and its bill is the bill over the files.
#
#   nfcapd_store_test.sh NETBILL MKFLOW BIN_DIR
#
# BIN_DIR holds v5send. Exit status 77 (skipped) when nfcapd is missing,
# unless CI is "true": there it must be installed, and the test fails.
set -u

if [ $# -ne 3 ]; then
  echo "usage: $0 NETBILL MKFLOW BIN_DIR" >&2
  exit 2
fi
. "$(dirname "$0")/need_tools.sh"
need_tools nfdump nfcapd

export TZ=UTC
netbill=$(realpath "$1") mkflow=$(realpath "$2") v5send=$(realpath "$3")/v5send
work=$(mktemp -d "${TMPDIR:-/tmp}/netbill-live.XXXXXX") || exit 1
nfcapd_pid=
cleanup() {
  [ -n "$nfcapd_pid" ] && kill "$nfcapd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cd "$work" || exit 1
mkdir flows err
echo "10.20.0.0/16" >our.nets
"$mkflow" custs --nets our.nets --count 200 --seed 3 >custs || fail "mkflow custs"
# 2026-12-12 00:00 UTC on: 14 files of flows, one piece each.
"$mkflow" synth --nets our.nets --records 28000 --files 14 --seed 3 --start 1796947200 --out day ||
  fail "mkflow synth"

# A free UDP port of this machine's.
port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') ||
  fail "no free port"
store=$work/store.db
add="$netbill --store $store -n $work/our.nets -c $work/custs"
# What nfcapd runs: netbill on the file, with the path and netbill's exit
# status logged and its standard error kept apart.
printf '%s\n' '#!/bin/sh' \
  "echo \"start \$1\" >>$work/launched" \
  "$add \"\$1\" 2>$work/err/\${1##*/}" \
  "echo \"exit \$? \$1\" >>$work/launched" >add.sh
chmod +x add.sh
touch launched
nfcapd -w "$work/flows" -t 2 -b 127.0.0.1 -p "$port" -x "$work/add.sh %d/%f" >nfcapd.log 2>&1 &
nfcapd_pid=$!
sleep 1
for f in day/flow.*; do
  "$v5send" 127.0.0.1 "$port" "$f" 2>>v5send.log || fail "v5send $f: $(tail -n 2 v5send.log)"
  sleep 2
done
kill "$nfcapd_pid"
wait "$nfcapd_pid"
nfcapd_pid=

names=$(ls flows | grep '^nfcapd\.[0-9]')
files=$(echo "$names" | grep -c .) last=$(echo "$names" | tail -n 1)
[ "$files" -ge 12 ] || fail "nfcapd wrote $files files, not a dozen or more: $(tail -n 5 nfcapd.log)"
# The last files' runs may not have ended yet.
ended() { [ "$(grep -c '^start ' launched)" = "$(grep -c '^exit ' launched)" ]; }
for _ in $(seq 1 600); do
  ended && break
  sleep 0.1
done
ended || fail "a netbill nfcapd ran has not ended after a minute: $(cat launched)"
while read -r word status path; do
  [ "$word" = exit ] || continue
  [ "$status" = 0 ] || fail "netbill --store $path exited $status: $(cat "err/${path##*/}")"
done <launched

query() { python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchone()[0])' "$store" "$1"; }
held_once() { [ "$(query "SELECT count(*) FROM files WHERE path = '$work/flows/$1'")" = 1 ]; }
launched=0
for f in $names; do
  if grep -qx "start $work/flows/$f" launched; then
    launched=$((launched + 1))
    held_once "$f" || fail "netbill added flows/$f, and the store does not hold it once: $(cat "err/$f")"
  else
    # Only the file closed as nfcapd stops may go without its command.
    [ "$f" = "$last" ] || fail "nfcapd ran no command on flows/$f: $(cat launched)"
  fi
done

# The catch-up run adds what nfcapd's runs did not and passes over the rest.
$add flows >catchup.out 2>catchup.err || fail "the catch-up run over flows: $(cat catchup.err)"
passed=$(grep -c 'the store holds this file already' catchup.err)
[ "$passed" = "$launched" ] ||
  fail "the catch-up run passed over $passed files, not the $launched nfcapd's runs added: $(cat catchup.err)"
held=$(query 'SELECT count(*) FROM files')
[ "$held" = "$files" ] || fail "the store holds $held files of the $files nfcapd wrote: $(cat launched)"
for f in $names; do
  held_once "$f" || fail "flows/$f is not in the store once"
done

for format in csv text json; do
  "$netbill" -o "$format" -m 2026-12 flows >flows.$format 2>flows.err || fail "netbill over the files: $(cat flows.err)"
  "$netbill" --store "$store" -o "$format" -m 2026-12 >store.$format 2>store.err ||
    fail "netbill from the store: $(cat store.err)"
  cmp -s flows.$format store.$format || fail "the $format bills differ: $(diff flows.$format store.$format | head -n 20)"
done
echo "PASS: $files files, $launched added by nfcapd -x and the rest by the catch-up run, each once; the store's bill is the files' bill"
