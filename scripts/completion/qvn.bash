# bash completion for qvn. The commands and options come from qvn's own help, so that options added
# later (or by addons) are offered without editing this file.

_qvn_help_options() {
  # The option names of one help text: the invocations of its option rows.
  sed -n 's/^  \(-[^ ].*\)$/\1/p' | sed 's/  .*$//' | tr ',' '\n' | sed -n 's/^ *\(-[-A-Za-z0-9]*\).*/\1/p'
}

_qvn() {
  local cur prev word command="" i
  COMPREPLY=()
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  local qvn="${COMP_WORDS[0]}"

  local commands
  commands=$("$qvn" --cli --help 2>/dev/null | sed -n 's/^  {\(.*\)}$/\1/p' | tr ',' ' ')
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    if [[ " $commands " == *" $word "* ]]; then
      command="$word"
      break
    fi
  done

  case "$prev" in
    --log-level)
      COMPREPLY=($(compgen -W "DEBUG INFO WARNING ERROR CRITICAL" -- "$cur"))
      compopt -o default 2>/dev/null
      return 0 ;;
    --json | --output | -o)
      compopt -o default 2>/dev/null
      COMPREPLY=()
      return 0 ;;
    --upload)
      local IFS=$'\n'
      COMPREPLY=($(compgen -W "$("$qvn" --cli share --help 2>/dev/null |
        sed -n 's/^  --upload \[{\(.*\)}\]$/\1/p' | tr ',' '\n')" -- "${cur#[\"\']}"))
      local j
      for j in "${!COMPREPLY[@]}"; do COMPREPLY[j]=$(printf '%q' "${COMPREPLY[j]}"); done
      return 0 ;;
    --port | --timeout | --max-downloads | --pause | --auth-user | --auth-password)
      return 0 ;;
  esac

  if [[ "$cur" == -* ]]; then
    local help
    if [[ -n "$command" ]]; then help=$("$qvn" --cli "$command" --help 2>/dev/null); else help=$("$qvn" --cli --help 2>/dev/null); fi
    COMPREPLY=($(compgen -W "$(printf '%s\n' "$help" | _qvn_help_options)" -- "$cur"))
    return 0
  fi

  if [[ -z "$command" ]]; then
    # A path alone shares it, so files are offered beside the commands.
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    compopt -o default 2>/dev/null
    return 0
  fi
  if [[ "$command" == share ]]; then
    compopt -o default 2>/dev/null
    COMPREPLY=()
  fi
  return 0
}

complete -F _qvn qvn
