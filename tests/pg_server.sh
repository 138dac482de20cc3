#!/usr/bin/env bash
# A PostgreSQL server of the tests' own, on this machine only: no TCP, its
# socket in a directory of its own, its data thrown away at the end.
#
#   pg_server.sh start STATE   initdb and start; STATE gets the socket's directory
#   pg_server.sh stop STATE    stop it and remove its directory
#
# Without PostgreSQL's server programs, start writes no STATE and the tests
# of PostgreSQL stores skip, unless CI=true, where it fails.
set -euo pipefail
what=$1 state=$2

if [ "$what" = stop ]; then
  [ -f "$state" ] || exit 0
  dir=$(cat "$state")
  as=()
  [ "$(id -u)" = 0 ] && as=(runuser -u postgres --)
  "${as[@]}" "$(cat "$dir/bin")/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir" "$state"
  exit 0
fi

rm -f "$state"
initdb=$(ls /usr/lib/postgresql/*/bin/initdb 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$initdb" ]; then
  if [ "${CI:-}" = true ]; then
    echo "pg_server.sh: no PostgreSQL server programs (apt-get install postgresql), and CI=true needs them" >&2
    exit 1
  fi
  echo "pg_server.sh: no PostgreSQL server programs: the tests of PostgreSQL stores skip" >&2
  exit 0
fi
bin=$(dirname "$initdb")
dir=$(mktemp -d /tmp/netbill-pg.XXXXXX)
chmod 755 "$dir"
echo "$bin" >"$dir/bin"
as=()
if [ "$(id -u)" = 0 ]; then
  # The server refuses to run as root.
  chown postgres "$dir"
  as=(runuser -u postgres --)
fi
if ! "${as[@]}" "$bin/initdb" -D "$dir/data" -A trust -U netbill --no-sync >"$dir/initdb.log" 2>&1; then
  cat "$dir/initdb.log" >&2
  rm -rf "$dir"
  exit 1
fi
if ! "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
     -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c fsync=off -c max_connections=200" \
     start >/dev/null; then
  cat "$dir/server.log" >&2
  rm -rf "$dir"
  exit 1
fi
echo "$dir" >"$state"
