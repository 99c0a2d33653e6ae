#!/usr/bin/env bash
# Sets up everything, builds qvn and runs the main job on a local default: a relay of our own on
# 127.0.0.1 with a fresh local CA, a file shared through it with `qvn share`, downloaded back
# through the public HTTPS link, and the bytes compared.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
./build/qvn --version

work="$(mktemp -d /tmp/qvn-demo.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
wait_for() {  # wait_for FILE REGEX SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do grep -qE "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for /$2/ in $1" >&2
  cat "$1" >&2 || true
  return 1
}

domain=relay.test
echo "== local CA and a certificate for $domain and *.$domain"
bash tools/relay/make-certs.sh "$work/certs" "$domain"
secret="$(openssl rand -hex 24)"
printf '%s\n' "$secret" >"$work/relay.secret"

echo "== qvn-relay on 127.0.0.1"
./build/qvn-relay --domain "$domain" --listen 127.0.0.1:0 --cert "$work/certs/cert.pem" --key "$work/certs/key.pem" \
  --secret-file "$work/relay.secret" >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
wait_for "$work/relay.out" '^qvn-relay listening on' 20
relay_port="$(sed -nE 's/^qvn-relay listening on [^ ]+:([0-9]+) .*/\1/p' "$work/relay.out")"
echo "relay listening on 127.0.0.1:$relay_port"

# Every connection to the relay's names goes to 127.0.0.1:<port>; names stay for TLS checks.
export BUILTIN_TUNNEL="$domain" TUNNEL_TOKEN_SERVER_URL="https://$domain" \
  QVN_RELAY_ADDRESS="127.0.0.1:$relay_port" SSL_CERT_FILE="$work/certs/ca.pem"

echo "== qvn share"
head -c 5000000 /dev/urandom >"$work/sample.bin"
./build/qvn --cli share "$work/sample.bin" --max-downloads 1 >"$work/share.out" 2>&1 &
share_pid=$!
pids+=($share_pid)
wait_for "$work/share.out" "https://[0-9]+\.$domain/" 60
link="$(grep -oE "https://[0-9]+\.$domain/[A-Za-z0-9_-]+" "$work/share.out" | head -1)"
echo "public link: $link"

echo "== download through the public link"
curl -sS --fail --cacert "$work/certs/ca.pem" --connect-to "::127.0.0.1:$relay_port" -o "$work/downloaded.bin" "$link"
sha256sum "$work/sample.bin" "$work/downloaded.bin"
cmp "$work/sample.bin" "$work/downloaded.bin"
echo "bytes match"

for _ in $(seq 1 50); do kill -0 "$share_pid" 2>/dev/null || break; sleep 0.1; done
kill -INT "$share_pid" 2>/dev/null || true
wait "$share_pid" || true
echo "demo done"
