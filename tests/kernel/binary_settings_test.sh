#!/bin/sh
# The real program against bad settings and addon configuration: refuses or carries on as it should.
set -u
bin=${QVN_BIN:?QVN_BIN not set}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run NAME EXPECTED_STATUS: runs the program with the environment prepared by the caller.
run() {
  r_name=$1; r_expected=$2; shift 2
  (cd "$work/cwd" && timeout 20 env HOME="$work/home" QVN_STORAGE_LOCATION="$work/store" "$@" "$bin" --version \
     >"$work/out" 2>"$work/err")
  status=$?
  [ "$status" -eq "$r_expected" ] || fail "$r_name: status $status, expected $r_expected"
}

reset() {
  rm -rf "$work/cwd" "$work/home" "$work/store"
  mkdir -p "$work/cwd" "$work/home" "$work/store"
}

# A chunk size that is not a positive whole number stops start-up with a clear message.
for value in abc 1.5 0 -4; do
  reset
  run "chunk $value" 1 TRANSFER_CHUNK_SIZE="$value"
  grep -qF "TRANSFER_CHUNK_SIZE must be a positive whole number of bytes, got \"$value\"" "$work/err" ||
    fail "chunk $value: message missing: $(cat "$work/err")"
done
reset
run "chunk 65536" 0 TRANSFER_CHUNK_SIZE=65536

# Addon enabling: file contents, DISABLE_ADDONS, expected addon lines of the version report.
check_addons() {
  name=$1; file=$2; disable=$3; expected=$4
  reset
  [ -n "$file" ] && printf '%s' "$file" >"$work/store/addons.json"
  run "$name" 0 DISABLE_ADDONS="$disable"
  listed=$(sed -n 's/^  \([A-Za-z]*\) *\[.*/\1/p' "$work/out" | tr '\n' ' ')
  [ "$listed" = "$expected" ] || fail "$name: addons '$listed', expected '$expected'"
  [ -s "$work/err" ] && fail "$name: console output without a log level: $(cat "$work/err")"
}
check_addons "no configuration" "" "" "API Features Upload Tunnels GUI "
check_addons "environment" "" " GUI, ,Tunnels" "API Features Upload "
check_addons "file wins" '{"disabled": ["Upload"]}' "API" "API Features Tunnels GUI "
check_addons "empty object" '{}' "GUI" "API Features Upload Tunnels GUI "
check_addons "malformed file" '{"disabled": [' "GUI" "API Features Upload Tunnels "
check_addons "disabled not a list" '{"disabled": "GUI"}' "" "API Features Upload Tunnels GUI "

# A broken .secret file never stops the program and never shows its content.
reset
printf '{"SENTRY_DSN": "https://hunter2@' >"$work/cwd/.secret"
run "malformed secret" 0
grep -q hunter2 "$work/out" "$work/err" && fail "secret content shown"

[ "$failures" -eq 0 ] && echo "all binary settings checks passed"
exit "$failures"
