#!/usr/bin/env bash
# `qvn share` through qvn-relay on one machine: a file and a folder fetched through the public
# HTTPS link with curl (whole and ranges), then Ctrl+C: exit line, tunnel closed, status 0.
source "$(dirname "$0")/lib.sh"
: "${QVN_BIN:?}"
make_certs
start_relay --secret "share-test-secret" --heartbeat-interval 1
relay_env

# share PATH NAME: starts `qvn share`, sets SHARE_PID and SHARE_LINK
share() {
  "$QVN_BIN" share "$1" >"$WORK/$2.out" 2>&1 &
  SHARE_PID=$!
  PIDS+=($SHARE_PID)
  local line
  line="$(wait_line "$WORK/$2.out" "https://[0-9]+\.$DOMAIN/[A-Za-z0-9_-]+" 60)" || fail "$2: no link"
  SHARE_LINK="$(grep -oE "https://[0-9]+\.$DOMAIN/[A-Za-z0-9_-]+" <<<"$line" | head -1)"
}

# stop_share NAME: Ctrl+C, exit status 0, the exit line, and the relay sees the tunnel go.
stop_share() {
  local closed_before
  closed_before="$(grep -cE 'Tunnel [0-9]+ closed' "$WORK/relay.log" || true)"
  kill -INT "$SHARE_PID"
  wait "$SHARE_PID" || fail "$1: exit status $? after Ctrl+C"
  grep -q "Exiting on user request (Ctrl+C)..." "$WORK/$1.out" || fail "$1: no exit line"
  local i
  for ((i = 0; i < 50; i++)); do
    [ "$(grep -cE 'Tunnel [0-9]+ closed' "$WORK/relay.log")" -gt "$closed_before" ] && return 0
    sleep 0.1
  done
  fail "$1: tunnel not closed"
}

head -c 4000037 /dev/urandom >"$WORK/sample.bin"
share "$WORK/sample.bin" file
fetch "$SHARE_LINK" "$WORK/got.bin"
cmp "$WORK/sample.bin" "$WORK/got.bin" || fail "file differs"
fetch "$SHARE_LINK" "$WORK/range.bin" -r 2000000-2999999
cmp <(tail -c +2000001 "$WORK/sample.bin" | head -c 1000000) "$WORK/range.bin" || fail "range differs"
fetch "$SHARE_LINK" "$WORK/tail.bin" -r 3999990-
cmp <(tail -c 47 "$WORK/sample.bin") "$WORK/tail.bin" || fail "open range differs"
stop_share file

mkdir -p "$WORK/folder/sub"
head -c 300000 /dev/urandom >"$WORK/folder/a.bin"
echo "second file" >"$WORK/folder/sub/b.txt"
share "$WORK/folder" folder
fetch "$SHARE_LINK" "$WORK/folder.zip"
mkdir -p "$WORK/unzipped"
unzip -q "$WORK/folder.zip" -d "$WORK/unzipped" || fail "archive does not unzip"
got="$(find "$WORK/unzipped" -name a.bin | head -1)"
[ -n "$got" ] && cmp "$WORK/folder/a.bin" "$got" || fail "a.bin differs in the archive"
got="$(find "$WORK/unzipped" -name b.txt | head -1)"
[ -n "$got" ] && cmp "$WORK/folder/sub/b.txt" "$got" || fail "b.txt differs in the archive"
size="$(stat -c %s "$WORK/folder.zip")"
fetch "$SHARE_LINK" "$WORK/zipfirst.bin" -r 0-999
cmp <(head -c 1000 "$WORK/folder.zip") "$WORK/zipfirst.bin" || fail "archive range differs"
stop_share folder
echo "share_e2e: ok ($size-byte archive)"
