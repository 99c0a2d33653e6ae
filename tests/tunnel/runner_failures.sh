#!/usr/bin/env bash
# The runner's failure messages with real peers: no relay, a token endpoint that fails, and a
# token the relay does not accept.
source "$(dirname "$0")/lib.sh"
make_certs
start_relay --secret "the-real-secret"

# expect_error EXPECTED [env assignments...]: the runner exits 1 with that message.
expect_error() {
  local expected="$1"
  shift
  local out="$WORK/fail.out"
  if env "$@" QVN_TEST_LOG_LEVEL=debug "$EXPOSE_BIN" 9 >"$out" 2>"$WORK/fail.log"; then fail "runner succeeded ($expected)"; fi
  grep -qxF "ERROR $expected" "$out" || fail "expected '$expected', got '$(cat "$out")'"
}

relay_env
closed_port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
expect_error "Cannot connect to any Quorvane server." QVN_RELAY_ADDRESS="127.0.0.1:$closed_port"
grep -q "Failed to verify tunnel server reachability" "$WORK/fail.log" || fail "probe failure not logged"

expect_error "Cannot fetch tunnel token: HTTP 404" TUNNEL_TOKEN_SERVER_URL="https://$DOMAIN/nowhere"
grep -q "Failed to fetch tunnel token from https://$DOMAIN/nowhere: HTTP 404" "$WORK/fail.log" || fail "token failure not logged"

# A relay whose tokens are expired when issued refuses them after the challenge.
start_relay --secret "another-secret" --token-lifetime=-1
expect_error "Failed to connect to tunnel server." QVN_RELAY_ADDRESS="127.0.0.1:$RELAY_PORT"
grep -q "Server error: Invalid or expired token" "$WORK/fail.log" || fail "refusal not logged by the client"
wait_line "$WORK/relay.log" "Refused .*: Invalid or expired token" 5 >/dev/null || fail "refusal not logged by the relay"
echo "runner_failures: ok"
