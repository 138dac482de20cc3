#!/usr/bin/env bash
# netbill's HTML report in headless chromium, against netbill -o csv of the
# same input (report_check.mjs says what is checked).
#
#   report_browser_test.sh NETBILL MKFLOW [SEED]
#
# Exit status 77 (skipped) when node, Debian's chromium, pdfinfo or
# tests/browser/node_modules (npm ci --prefix tests/browser) is missing,
# unless CI is "true": there they must be installed, and the test fails.
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 NETBILL MKFLOW [SEED]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../need_tools.sh"
need_tools "chromium poppler-utils nodejs" node chromium pdfinfo
if [ ! -d "$here/node_modules/puppeteer-core" ]; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $here/node_modules lacks puppeteer-core, and CI must run this test (npm ci --prefix tests/browser)" >&2
    exit 1
  fi
  echo "SKIP: $here/node_modules lacks puppeteer-core (npm ci --prefix tests/browser)"
  exit 77
fi

exec node "$here/report_check.mjs" "$@"
