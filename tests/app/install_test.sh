#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the binary, the manual page (rendered with man -l, its
# options present), the browser page, and the bash completion offering commands and options.
set -u
build=${QVN_BINARY_DIR:?QVN_BINARY_DIR not set}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
prefix=$work/prefix
for f in bin/qvn share/man/man1/qvn.1 share/bash-completion/completions/qvn share/zsh/site-functions/_qvn \
         share/quorvane/static/index.html share/doc/quorvane/README.md; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

export QVN_STORAGE_LOCATION="$work" HOME="$work"
qvn=$prefix/bin/qvn

# The manual page renders and carries the options of the main help and of every command.
MANWIDTH=100 man -l "$prefix/share/man/man1/qvn.1" 2>"$work/man.err" | col -b >"$work/man.txt"
[ -s "$work/man.txt" ] || fail "man -l rendered nothing: $(cat "$work/man.err")"
grep -q '^SYNOPSIS' "$work/man.txt" || fail "no SYNOPSIS"
for option in --log-level --max-downloads --auth-password --e2ee --qr "-o PATH, --output PATH" \
              "Command share:" "Command download:" "Running your own relay" "~/.quorvane/settings"; do
  grep -qF -- "$option" "$work/man.txt" || fail "man page lacks '$option'"
done
# Every option of the share help is in the page.
for option in $("$qvn" share --help | sed -n 's/^  \(--[a-z0-9-]*\).*/\1/p'); do
  grep -qF -- "$option" "$work/man.txt" || fail "man page lacks share option $option"
done


# The bash completion, called the way bash calls it.
complete_words() {
  # complete_words WORD...: the candidates for the last word.
  bash --norc --noprofile -c '
    source "$1"; shift
    complete -p qvn >/dev/null || { echo "no completion registered"; exit 1; }
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
    _qvn 2>/dev/null
    [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/qvn" "$@"
}
expect_words() {
  local expected=$1; shift
  local got; got=$(complete_words "$@" | sort | tr '\n' ' ')
  [ "$got" = "$expected" ] || fail "completing '$*': got '$got', expected '$expected'"
}
# The account addon adds its commands beside the built-in ones.
expect_words "download login logout register share status " "$qvn" ""
expect_words "share " "$qvn" sh
expect_words "--max-downloads " "$qvn" share --max
expect_words "--e2ee --e2ee-link " "$qvn" --cli share file --e2
expect_words "" "$qvn" share --port ""
expect_words "--output " "$qvn" download https://x/y --out
expect_words "DEBUG " "$qvn" --log-level DE
expect_words "72\\ hours " "$qvn" share f --upload 7
expect_words "" "$qvn" download https://x/y -o ""  # a path: left to bash's own file completion
# Options of every command, all of them, as its help lists them.
for command in share download; do
  want=$("$qvn" "$command" --help | sed -n 's/^  \(-[^ ].*\)$/\1/p' | sed 's/  .*$//' | tr ',' '\n' |
    sed -n 's/^ *\(-[-A-Za-z0-9]*\).*/\1/p' | sort | tr '\n' ' ')
  expect_words "$want" "$qvn" "$command" -
done
expect_words "--cli --help --log-level --version -h " "$qvn" -

# The zsh completion, with zsh's completion builtins stood in by printing what they are given.
if command -v zsh >/dev/null 2>&1; then
  zsh_words() {
    zsh -f -c '
      compadd() { if [[ $1 == -a ]]; then print -l -- ${(P)2}; else shift; print -l -- "$@"; fi }
      _files() { print -- "<files>" }
      _alternative() { print -- "<levels or files>" }
      file=$1; shift
      words=("$@"); CURRENT=$#words; PREFIX=${words[CURRENT]}
      source "$file"' _ "$prefix/share/zsh/site-functions/_qvn" "$@" | sort | tr '\n' ' '
  }
  zsh -n "$prefix/share/zsh/site-functions/_qvn" || fail "zsh completion does not parse"
  got=$(zsh_words "$qvn" "")
  [ "$got" = "<files> download login logout register share status " ] || fail "zsh: commands: '$got'"
  want=$("$qvn" share --help | sed -n 's/^  \(-[^ ].*\)$/\1/p' | sed 's/  .*$//' | tr ',' '\n' |
    sed -n 's/^ *\(-[-A-Za-z0-9]*\).*/\1/p' | sort | tr '\n' ' ')
  got=$(zsh_words "$qvn" share -)
  [ "$got" = "$want" ] || fail "zsh: share options: '$got', expected '$want'"
  got=$(zsh_words "$qvn" share --upload "")
  case "$got" in *"1 week"*"72 hours"*) ;; *) fail "zsh: upload labels: '$got'" ;; esac
fi

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "install_test: ok"
