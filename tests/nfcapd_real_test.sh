#!/usr/bin/env bash
# nettally on files that a real nfcapd wrote, against nettally on flow files
# of ours that hold the same flows:
#
# - a generated day (30,000 records in 288 five-minute files) sent through
#   nfcapd as NetFlow v5 by v5send (tools/nfcapd_capture), each record as a
#   forward and a reverse v5 flow: nettally's report on the nfdump file
#   must be its report on the day's directory, after the "File" line that
#   a single file gets; standard error must hold the same supernets and
#   each flow with neither end inside once per direction;
# - 3,000 flows, three in ten of them IPv6, sent as NetFlow v9 by
#   tests/nfcapd/to_nfcapd_v9.py, whose listing of them mkflow nflines
#   turns into a flow file of ours (their twin): nettally's report on the
#   nfdump file must be its report on the twin, and standard error the
#   twin's plus the one note on the IPv6 flows left out;
# - listings of IPv4 and IPv6 flows sent as NetFlow v9 by v9send
#   (tools/nfcapd_capture --v9send), one from a file and one from standard
#   input: to_nfcapd_v9.py's 3,000 flows (both families, counters past 2^32,
#   ICMP, addresses at the edges) and 2,000 of mkflow synth6: nfcapd must
#   store every flow, and tests/nfcapd/nfcapd.py must list the file as the
#   very lines sent, in order.
#
#   nfcapd_real_test.sh NETTALLY MKFLOW BIN_DIR CODECS
#
# BIN_DIR holds v5send and v9send; CODECS the codecs nettally was built with (as
# cmake/codecs.cmake lists them, separated by ';' or ','): the v5 file is
# LZ4 and the v9 file LZO when nettally reads them, uncompressed when not.
# Exit status 77 (skipped) when nfcapd, nfdump or python3 is missing,
# unless CI is "true": there they must be installed, and the test fails.
set -u

if [ $# -ne 4 ]; then
  echo "usage: $0 NETTALLY MKFLOW BIN_DIR CODECS" >&2
  exit 2
fi

. "$(dirname "$0")/need_tools.sh"
need_tools "nfdump python3" nfcapd nfdump python3

# Absolute: nettally runs in the directories of its definitions.
nettally=$(realpath "$1") mkflow=$(realpath "$2") bin_dir=$(realpath "$3") codecs=",${4//;/,},"
source_dir=$(cd "$(dirname "$0")/.." && pwd)
capture=$source_dir/tools/nfcapd_capture

work=$(mktemp -d "${TMPDIR:-/tmp}/nettally-nfcapd.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run_nettally DIR PATH NAME: nettally PATH in DIR, its streams to
# DIR/NAME.out and DIR/NAME.err; a status other than 0 is a failure.
run_nettally() {
  (cd "$1" && "$nettally" "$2" >"$3.out" 2>"$3.err")
  local status=$?
  [ $status = 0 ] || fail "nettally $2 exited with status $status: $(tail -n 3 "$1/$3.err")"
}

v5_codec=none v9_codec=none
case $codecs in *,LZ4,*) v5_codec=lz4 ;; esac
case $codecs in *,LZO,*) v9_codec=lzo ;; esac

# ---- a day of our flow files, through nfcapd as NetFlow v5 ----------------
day=$work/day
mkdir "$day"
echo "10.20.0.0/16" >"$day/our.nets"
"$mkflow" custs --nets "$day/our.nets" --count 300 --seed 11 >"$day/custs" || fail "mkflow custs"
# 2026-12-12 00:00 UTC
"$mkflow" synth --nets "$day/our.nets" --records 30000 --files 288 --seed 11 --start 1796947200 \
  --out "$day/flows" || fail "mkflow synth"
run_nettally "$day" flows ours
if ! "$capture" --compress "$v5_codec" --out "$day/day.nf" --bin "$bin_dir" --v5 "$day/flows" \
  2>"$day/capture.err"; then
  fail "nfcapd_capture --v5: $(cat "$day/capture.err")"
else
  grep -q "^v5send: 30000 flows sent as 60000 v5 records in 2000 datagrams" "$day/capture.err" ||
    fail "v5send did not send what it should: $(cat "$day/capture.err")"
  run_nettally "$day" day.nf nfdump
  [ "$(head -n 1 "$day/nfdump.out")" = File ] || fail "v5: the report on one file does not start with File"
  [ "$(wc -l <"$day/ours.out")" -gt 1000 ] || fail "v5: the day's report is too short to tell anything"
  tail -n +2 "$day/nfdump.out" | cmp -s - "$day/ours.out" ||
    fail "v5: nettally's report on the nfdump file differs from its report on the day's files" \
      "($(tail -n +2 "$day/nfdump.out" | diff - "$day/ours.out" | head -n 6))"
  # Standard error: the supernets as before; each flow with neither end
  # inside once in each direction (in sending order, not the directory's);
  # nothing else.
  grep -v -e '^Strange\.\.\.' -e '^Flowfile:' -e '^Uknkown Filetype:' "$day/ours.err" >"$day/ours.rest"
  grep -v -e '^Strange\.\.\.' "$day/nfdump.err" >"$day/nfdump.rest"
  cmp -s "$day/ours.rest" "$day/nfdump.rest" ||
    fail "v5: standard error on the nfdump file: $(diff "$day/ours.rest" "$day/nfdump.rest" | head -n 6)"
  grep '^Strange\.\.\.' "$day/ours.err" | sed 'p; s/^Strange\.\.\.\(.*\)->\(.*\)$/Strange...\2->\1/' |
    sort >"$day/ours.strange"
  grep '^Strange\.\.\.' "$day/nfdump.err" | sort >"$day/nfdump.strange"
  [ -s "$day/ours.strange" ] || fail "v5: the day has no flow with neither end inside"
  cmp -s "$day/ours.strange" "$day/nfdump.strange" ||
    fail "v5: the flows with neither end inside differ: $(diff "$day/ours.strange" "$day/nfdump.strange" | head -n 6)"
fi

# ---- flows of IPv4 and IPv6, through nfcapd as NetFlow v9 -----------------
v9=$work/v9
mkdir "$v9"
# The sender's destinations: the flows cross from its 10.0.0.0/8 sources.
printf '%s\n' 198.51.100.0/24 203.0.113.0/24 93.184.216.0/24 >"$v9/our.nets"
"$mkflow" custs --nets "$v9/our.nets" --count 60 --seed 12 >"$v9/custs" || fail "mkflow custs"
if ! "$capture" --compress "$v9_codec" --out "$v9/v9.nf" --bin "$bin_dir" --v9 --flows 3000 --v6 0.3 \
  --seed 5 --truth "$v9/truth.txt" >"$v9/capture.out" 2>"$v9/capture.err"; then
  fail "nfcapd_capture --v9: $(cat "$v9/capture.out" "$v9/capture.err")"
elif ! "$mkflow" nflines "$v9/truth.txt" "$v9/twin" 2>"$v9/nflines.err"; then
  fail "mkflow nflines: $(cat "$v9/nflines.err")"
else
  run_nettally "$v9" twin ours
  run_nettally "$v9" v9.nf nfdump
  [ "$(wc -l <"$v9/ours.out")" -gt 100 ] || fail "v9: the twin's report is too short to tell anything"
  cmp -s "$v9/ours.out" "$v9/nfdump.out" ||
    fail "v9: nettally's report on the nfdump file differs from its report on the twin" \
      "($(diff "$v9/ours.out" "$v9/nfdump.out" | head -n 6))"
  ipv6=$(awk '$2 ~ /:/ || $3 ~ /:/' "$v9/truth.txt" | wc -l)
  [ "$(cat "$v9/nflines.err")" = "mkflow: IPv6 lines passed over: $ipv6" ] ||
    fail "v9: mkflow nflines said '$(cat "$v9/nflines.err")' of the $ipv6 IPv6 lines"
  { cat "$v9/ours.err"; echo "v9.nf: $ipv6 IPv6 flows not tallied: the table holds IPv4 addresses"; } |
    cmp -s - "$v9/nfdump.err" ||
    fail "v9: standard error on the nfdump file: $(cat "$v9/nfdump.err" | head -n 6)"
fi

# ---- listings of both families, through nfcapd as NetFlow v9 by v9send ----
v9s=$work/v9send
mkdir "$v9s"
echo "2001:db8::/32" >"$v9s/our.nets"
python3 "$source_dir/tests/nfcapd/to_nfcapd_v9.py" --truth-only "$v9s/mixed.txt" --flows 3000 --v6 0.5 --seed 9 ||
  fail "to_nfcapd_v9.py --truth-only"
{ "$mkflow" custs --nets "$v9s/our.nets" --count 50 --seed 13 >"$v9s/custs" &&
  "$mkflow" synth6 --nets "$v9s/our.nets" --custs "$v9s/custs" --flows 2000 --addresses 300 --seed 13 \
    --start 1700000000 --out "$v9s/synth6.txt" 2>/dev/null; } || fail "mkflow synth6"
if ! "$capture" --compress "$v5_codec" --out "$v9s/v9send.nf" --bin "$bin_dir" --v9send "$v9s/mixed.txt" - \
  <"$v9s/synth6.txt" 2>"$v9s/capture.err"; then
  fail "nfcapd_capture --v9send: $(cat "$v9s/capture.err")"
else
  grep -q "^v9send: 5000 flows ([0-9]* IPv4, [0-9]* IPv6) sent in " "$v9s/capture.err" ||
    fail "v9send did not send what it should: $(cat "$v9s/capture.err")"
  cat "$v9s/mixed.txt" "$v9s/synth6.txt" >"$v9s/sent.txt"
  [ "$(awk '$2 ~ /:/' "$v9s/sent.txt" | wc -l)" -gt 2000 ] && [ "$(awk '$2 !~ /:/' "$v9s/sent.txt" | wc -l)" -gt 1000 ] ||
    fail "v9send: the listing does not hold both families"
  if ! python3 "$source_dir/tests/nfcapd/nfcapd.py" "$v9s/v9send.nf" >"$v9s/stored.txt" 2>"$v9s/nfcapd.err"; then
    fail "nfcapd.py: $(cat "$v9s/nfcapd.err")"
  else
    cmp -s "$v9s/sent.txt" "$v9s/stored.txt" ||
      fail "v9send: nfcapd's file does not hold the flows as sent ($(diff "$v9s/sent.txt" "$v9s/stored.txt" | head -n 6))"
  fi
fi

if [ $failures -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "nettally reports the same on nfcapd's v5 ($v5_codec) and v9 ($v9_codec) files as on ours;" \
  "nfcapd stores v9send's flows as listed"
