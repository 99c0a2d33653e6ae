#!/usr/bin/env bash
# The toolkit lives in the window module only: the program does not need GTK or wxWidgets, the module
# binds to the program's symbols and nothing else of ours, and a program without its module says so.
set -euo pipefail
qvn="$QVN_BIN"
module="$(dirname "$qvn")/qvn-gui.so"
fail() { echo "FAIL: $*" >&2; exit 1; }

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
if needed "$qvn" | grep -Ei 'gtk|wx_'; then fail "qvn needs the toolkit"; fi
needed "$module" | grep -qi 'wx_' || fail "the module does not link the toolkit"

# Every symbol the module leaves open is found in the program or in a library the module or program loads.
defined() { nm -D --defined-only "$1" | awk '{print $3}' | sed 's/@.*//'; }
work="$(mktemp -d /tmp/qvn-window-module.XXXXXX)"
trap 'rm -rf "$work"' EXIT
{
  defined "$qvn"
  for lib in $( (ldd "$module"; ldd "$qvn") | awk '/=>/ {print $3}' | sort -u); do defined "$lib"; done
} | sort -u >"$work/defined"
nm -D --undefined-only "$module" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u >"$work/open"
missing="$(comm -23 "$work/open" "$work/defined" | grep -v '^__tls_get_addr$' || true)"
[ -z "$missing" ] || fail "symbols the module needs that the program does not export: $missing"

# Without its module, the window start answers with the usual message.
mkdir "$work/bin"
cp "$qvn" "$work/bin/qvn"
set +e
out="$(cd "$work" && HOME="$work" QVN_STORAGE_LOCATION="$work" DISPLAY=:0 "$work/bin/qvn" 2>&1)"
status=$?
set -e
[ "$status" = 1 ] || fail "exit status without the module: $status ($out)"
grep -q "GUI support not available. Install required dependencies or use CLI mode." <<<"$out" ||
  fail "no message without the module: $out"
echo "window module: ok"
