# Bash completion of tulvo: the options while only options have been typed, then file names.
# After -d the first operand is an archive (*.tulvo, or any file below a directory), the second
# the output directory or --stdout, and every later one a name stored in that archive, as --list
# shows them (after --stdout, the names come right after the archive). After --test or --list the
# one operand is an archive. --name and --threads take a value of the user's own (a stored name, a
# count of threads): nothing is offered for it.
# The first "--" ends the options, before the archive or after it. Installed as
# share/bash-completion/completions/tulvo.
_tulvo() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local i word operands=0 extract=0 inspect=0 ended=0 tostdout=0 archive=
  if ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == --name || ${COMP_WORDS[COMP_CWORD - 1]} == --threads ]]; then
    COMPREPLY=()
    return
  fi
  for ((i = 1; i < COMP_CWORD; ++i)); do
    word=${COMP_WORDS[i]}
    if ((ended == 0)) && [[ $word == -- ]]; then
      ended=1
      continue
    fi
    if ((ended == 0 && operands == 0)); then
      case $word in
        -d) extract=1; continue ;;
        --test | --list) inspect=1; continue ;;
        --stdout) tostdout=1; continue ;;
        --name | --threads) ((++i)); continue ;;
        -[0-9hVqv] | --*) continue ;;
      esac
    fi
    if ((ended == 0 && extract == 1 && operands == 1)) && [[ $word == --stdout ]]; then
      tostdout=1
      continue
    fi
    ((operands == 0)) && archive=$word
    ((++operands))
  done
  if ((ended == 0 && operands == 0)) && [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-0 -1 -2 -3 -4 -5 -6 -7 -8 -9 -d -h -V -q -v --test --list --force --quiet --verbose --stdout --name --follow-links --no-dedup --threads --help --version --' -- "$cur")
    return
  fi
  if ((inspect == 1)); then
    ((operands == 0)) || { COMPREPLY=(); return; }
    mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.[tT][uU][lL][vV][oO]' -- "$cur")
  elif ((extract == 1 && operands == 0)); then
    mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.[tT][uU][lL][vV][oO]' -- "$cur")
  elif ((extract == 1 && operands == 1 && tostdout == 0)); then
    mapfile -t COMPREPLY < <(compgen -d -- "$cur"; ((ended == 0)) && compgen -W '--stdout' -- "$cur")
  elif ((extract == 1)); then
    # The stored names: --list prints a title line, then per entry its type and mode, owner, size,
    # time (date and time, or "-") and name, with a link's target or a note after it, then a total.
    local name names
    mapfile -t names < <(tulvo --list -- "$archive" 2>/dev/null | sed -n '1d;$d;p' |
      sed -E 's/^[^ ]+ +[^ ]+ +[0-9]+ +([0-9-]+ [0-9:]+|-) +//; s/ (-> | link to | \(copy of ).*$//; s/  \((not archived|shrank from .*)\)$//')
    COMPREPLY=()
    for name in "${names[@]}"; do
      [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
    done
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -o filenames -F _tulvo tulvo
