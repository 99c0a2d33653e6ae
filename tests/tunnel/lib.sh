# Shared pieces of the tunnel integration scripts: a local CA, qvn-relay, a plain HTTP server,
# and the runner exposing it. Everything listens on 127.0.0.1 with ports picked by the kernel.
set -euo pipefail
: "${QVN_SOURCE_ROOT:?}" "${QVN_BINARY_DIR:?}"
RELAY_BIN="$QVN_BINARY_DIR/qvn-relay"
EXPOSE_BIN="$QVN_BINARY_DIR/qvn-tunnel-expose"
WORK="$(mktemp -d /tmp/qvn-tunnel-it.XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -30 "$f"; } >&2; done; exit 1; }

# wait_line FILE REGEX [SECONDS]: prints the first matching line once it appears.
wait_line() {
  local file="$1" regex="$2" limit="${3:-20}" i
  for ((i = 0; i < limit * 20; i++)); do
    if [ -f "$file" ] && grep -qE "$regex" "$file"; then grep -m1 -E "$regex" "$file"; return 0; fi
    sleep 0.05
  done
  return 1
}

DOMAIN=relay.test
make_certs() { bash "$QVN_SOURCE_ROOT/tools/relay/make-certs.sh" "$WORK/certs" "$DOMAIN"; }

# start_relay [extra args]: sets RELAY_PORT; RELAY_EXTRA_ARGS adds arguments for a whole script.
start_relay() {
  # shellcheck disable=SC2086
  "$RELAY_BIN" --domain "$DOMAIN" --listen 127.0.0.1:0 --cert "$WORK/certs/cert.pem" --key "$WORK/certs/key.pem" \
    "$@" ${RELAY_EXTRA_ARGS:-} >"$WORK/relay.out" 2>"$WORK/relay.log" &
  PIDS+=($!)
  RELAY_PID=$!
  local line
  line="$(wait_line "$WORK/relay.out" '^qvn-relay listening on .*:[0-9]+ for ')" || fail "relay did not start"
  RELAY_PORT="${line##*:}"
  RELAY_PORT="${RELAY_PORT%% *}"
}

# start_http DIR: sets HTTP_PORT
start_http() {
  /usr/bin/python3 -u "$QVN_SOURCE_ROOT/tests/tunnel/range_server.py" "$1" >"$WORK/http.log" 2>&1 &
  PIDS+=($!)
  local line
  line="$(wait_line "$WORK/http.log" 'Serving HTTP on')" || fail "http server did not start"
  HTTP_PORT="$(sed -E 's/.* port ([0-9]+).*/\1/' <<<"$line")"
}

relay_env() {
  export BUILTIN_TUNNEL="$DOMAIN" TUNNEL_TOKEN_SERVER_URL="https://$DOMAIN" \
    QVN_RELAY_ADDRESS="127.0.0.1:$RELAY_PORT" SSL_CERT_FILE="$WORK/certs/ca.pem"
}

# start_expose PORT [name]: sets LINK and EXPOSE_PID
start_expose() {
  local name="${2:-expose}"
  relay_env
  QVN_TEST_LOG_LEVEL=debug "$EXPOSE_BIN" "$1" >"$WORK/$name.out" 2>"$WORK/$name.log" &
  PIDS+=($!)
  EXPOSE_PID=$!
  local line
  line="$(wait_line "$WORK/$name.out" '^(LINK|ERROR)' 30)" || fail "no link from $name"
  [[ "$line" == LINK* ]] || fail "$name: $line"
  LINK="${line#LINK }"
}

# fetch URL OUT [curl args]: through the relay by name, trusting the local CA.
fetch() {
  local url="$1" out="$2"
  shift 2
  curl -sS --fail --cacert "$WORK/certs/ca.pem" --connect-to "::127.0.0.1:$RELAY_PORT" -o "$out" "$@" "$url"
}
