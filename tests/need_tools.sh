# Sourced by the tests that run programs of other packages.
#
#   need_tools PACKAGES TOOL...
#
# Returns when every TOOL is installed. Otherwise the test is skipped (exit
# status 77), unless CI is "true": there they must be installed, and the
# test fails. PACKAGES names the Debian packages that hold them.
need_tools() {
  local packages=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    if [ "${CI:-}" = true ]; then
      echo "FAIL: $tool is not installed, and CI must run this test (Debian: apt-get install $packages)" >&2
      exit 1
    fi
    echo "SKIP: $tool is not installed (Debian: apt-get install $packages)"
    exit 77
  done
}
