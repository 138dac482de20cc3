#!/usr/bin/env bash
# nettally and netbill on random dual-stack scenarios sent through a real
# nfcapd as NetFlow v9, against the model of their rules
# (dual_stack_real_test.py says what is compared).
#
#   dual_stack_real_test.sh NETTALLY NETBILL [SEED...]
#
# Exit status 77 (skipped) when nfcapd, nfdump or python3 is missing,
# unless CI is "true": there they must be installed, and the test fails.
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 NETTALLY NETBILL [SEED...]" >&2
  exit 2
fi

. "$(dirname "$0")/need_tools.sh"
need_tools "nfdump python3" nfcapd nfdump python3

exec python3 "$(dirname "$0")/dual_stack_real_test.py" "$@"
