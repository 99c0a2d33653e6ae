#!/bin/sh
# Runs a command in a fresh network namespace that has only loopback, so that no packet a test
# sends can leave the machine. Where namespaces are not permitted the command runs as is.
# No display either: with one, a plain `qvn` opens its window; tests that want one start their own.
unset DISPLAY WAYLAND_DISPLAY
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
