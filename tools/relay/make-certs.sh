#!/usr/bin/env bash
# Creates a local CA and a certificate for DOMAIN and *.DOMAIN signed by it, for running
# qvn-relay on one machine: OUTDIR/ca.pem (trust this), OUTDIR/cert.pem, OUTDIR/key.pem.
set -euo pipefail
out="${1:?usage: make-certs.sh OUTDIR DOMAIN}"
domain="${2:?usage: make-certs.sh OUTDIR DOMAIN}"
mkdir -p "$out"
cd "$out"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -keyout ca-key.pem -out ca.pem -subj "/CN=qvn-relay local CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.csr \
  -subj "/CN=$domain" 2>/dev/null
printf 'subjectAltName=DNS:%s,DNS:*.%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  "$domain" "$domain" > cert.ext
openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 30 \
  -extfile cert.ext -out cert.pem 2>/dev/null
rm -f cert.csr cert.ext ca.srl
chmod 600 key.pem ca-key.pem
