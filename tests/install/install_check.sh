#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what lands there: the program (it runs), the
# manual page (version filled in, a .TH line, and it renders without warnings where man or
# groff is installed) and the bash completion (it completes the options, the archive's stored
# names after "-d archive dir", nothing after "--test archive" and nothing for the value of
# --name or --threads, which it skips over).
#   install_check.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

fail() {
  echo "install check: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" > "$scratch/install.log" || fail "cmake --install failed: $(cat "$scratch/install.log")"

program=$prefix/bin/tulvo
[ -x "$program" ] || fail "$program missing or not executable"
"$program" --version | grep -qE '^tulvo [0-9]+\.[0-9]+\.[0-9]+$' || fail "installed program gives no version"

page=$prefix/share/man/man1/tulvo.1
[ -f "$page" ] || fail "$page missing"
grep -qE '^\.TH TULVO 1 "[^"]*" "tulvo [0-9]+\.[0-9]+\.[0-9]+"' "$page" || fail "$page has no .TH line with the version"
for section in SYNOPSIS OPTIONS "EXIT STATUS" "ARCHIVE FORMAT" EXAMPLES; do
  grep -q "^\.SH $section" "$page" || fail "$page has no $section section"
done
# Rendered as a reader sees it, and checked for warnings by groff itself.
if command -v man > /dev/null; then
  MANWIDTH=80 man -l "$page" > "$scratch/page.txt" 2> /dev/null || fail "man -l $page failed"
  grep -q "EXIT STATUS" "$scratch/page.txt" || fail "man -l $page renders no EXIT STATUS"
  grep -q -- "--test" "$scratch/page.txt" || fail "the rendered page does not name --test"
fi
if command -v groff > /dev/null; then
  groff -man -ww -z "$page" 2> "$scratch/page.err" || fail "groff $page failed"
  [ ! -s "$scratch/page.err" ] || fail "groff warns on $page: $(cat "$scratch/page.err")"
fi

completion=$prefix/share/bash-completion/completions/tulvo
[ -f "$completion" ] || fail "$completion missing"
mkdir -p "$scratch/work/docs/sub"
echo a > "$scratch/work/docs/a.txt"
echo b > "$scratch/work/docs/sub/b.txt"
echo c > "$scratch/work/other"
(cd "$scratch/work" && "$program" -0 arc docs other > /dev/null) || fail "could not make an archive"
completions=$(cd "$scratch/work" && PATH="$prefix/bin:$PATH" bash --norc -c '
  source "$1"
  complete -p tulvo > /dev/null || exit 3
  # The replies sorted: stored names come in the order the directory listed them.
  ask() {
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _tulvo
    local sorted; sorted=$(printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " ")
    echo "$*: $sorted"
  }
  ask tulvo --te
  ask tulvo -d arc.tulvo out docs/
  ask tulvo -d arc.tulvo out ot
  ask tulvo --test arc.tulvo ""
  ask tulvo --fo
  ask tulvo -d arc.tulvo --st
  ask tulvo -d arc.tulvo --stdout ot
  ask tulvo -5 --name ""
  ask tulvo --thr
  ask tulvo -5 --threads ""
  ask tulvo --threads 2 -d arc.tulvo out docs/
  ask tulvo --threads 2 --stdo
' completion "$completion") || fail "the completion does not load"
expected="tulvo --te: --test
tulvo -d arc.tulvo out docs/: docs/a.txt docs/sub docs/sub/b.txt
tulvo -d arc.tulvo out ot: other
tulvo --test arc.tulvo : 
tulvo --fo: --follow-links --force
tulvo -d arc.tulvo --st: --stdout
tulvo -d arc.tulvo --stdout ot: other
tulvo -5 --name : 
tulvo --thr: --threads
tulvo -5 --threads : 
tulvo --threads 2 -d arc.tulvo out docs/: docs/a.txt docs/sub docs/sub/b.txt
tulvo --threads 2 --stdo: --stdout"
[ "$completions" = "$expected" ] || fail "completions differ: got
$completions
expected
$expected"
# Every long option the program knows (it lists them when refusing an unknown one) is offered.
options=$("$program" --no-such-option 2>&1 | sed -n 's/^unknown option --no-such-option (the long options are \(.*\))$/\1/p' || true)
[ -n "$options" ] || fail "the program names no long options when refusing an unknown one"
for option in $options; do
  offered=$(bash --norc -c 'source "$1"; COMP_WORDS=(tulvo "$2"); COMP_CWORD=1; COMPREPLY=(); _tulvo; printf "%s\n" "${COMPREPLY[@]}"' \
    completion "$completion" "$option")
  grep -qx -- "$option" <<< "$offered" || fail "the completion does not offer $option"
done
echo "install check passed"
