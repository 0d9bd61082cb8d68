#!/usr/bin/env bash
# `cmake --install` of this build tree into a temporary prefix: the programs,
# the manual page and the shell completions land where their tools look, and
# each of them works from there.
#   tests/install/install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail
cmake=$1
build=$2
source=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
kestrel=$prefix/bin/kestrel
[ -x "$kestrel" ] || fail "no bin/kestrel"
if [ -e "$build/src/kestrel-player" ]; then
  [ -x "$prefix/bin/kestrel-player" ] || fail "kestrel-player was built but not installed"
fi
page=$prefix/share/man/man1/kestrel.1
bashc=$prefix/share/bash-completion/completions/kestrel
zshc=$prefix/share/zsh/site-functions/_kestrel
for f in "$page" "$bashc" "$zshc"; do [ -s "$f" ] || fail "missing $f"; done
for f in "$source"/resources/*.desktop; do
  [ -e "$f" ] || continue
  [ -e "$prefix/share/applications/$(basename "$f")" ] || fail "desktop entry $(basename "$f") not installed"
done

"$kestrel" --help >/dev/null || fail "the installed kestrel does not run"
commands=$("$kestrel" --help | awk '/^commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "no commands in kestrel --help"

# The page is the help of this very program: every command's usage line is in it,
# and it formats without warnings.
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
for c in $commands; do
  usage=$("$kestrel" "$c" --help | head -1)
  grep -qF -- "$usage" <<<"$text" || fail "the manual page lacks: $usage"
done
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 || true)
[ -z "$warnings" ] || fail "groff: $warnings"

# bash loads the completion and completes commands, options and values.
bash -n "$bashc" || fail "bash -n $bashc"
complete_words() {  # WORDS... : what the completion offers for the last word
  bash -c 'source "$1"; shift; complete -p kestrel >/dev/null || exit 3
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kestrel; printf "%s\n" "${COMPREPLY[@]}"' _ "$bashc" "$@"
}
[ "$(complete_words kestrel fr)" = frames ] || fail "bash: kestrel fr"
[ "$(complete_words kestrel frames --yu)" = --yuv ] || fail "bash: kestrel frames --yu"
[ "$(complete_words kestrel info --format-index '')" = "$(printf '%s\n' 0 1 2 3 4 5 6)" ] ||
  fail "bash: --format-index values"
offered=$(complete_words kestrel synth --)
for opt in $("$kestrel" synth --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -qx -- "$opt" <<<"$offered" || fail "bash: synth lacks $opt"
done

# zsh: the function parses and compinit finds it for kestrel.
if command -v zsh >/dev/null; then
  zsh -n "$zshc" || fail "zsh -n $zshc"
  found=$(zsh -fc 'fpath=("$1" $fpath); autoload -U compinit; compinit -u -d "$2/zcompdump"; print -r -- $_comps[kestrel]' \
    _ "$(dirname "$zshc")" "$prefix")
  [ "$found" = _kestrel ] || fail "zsh: compinit does not bind _kestrel to kestrel ($found)"
else
  echo "zsh not installed: its completion was not loaded" >&2
fi
# The README lists every command with its usage exactly as the help gives it.
readme=$source/README.md
for c in $commands; do
  usage=$("$kestrel" "$c" --help | awk 'NR == 1 { sub(/^usage: /, ""); print "    " $0; next } /^$/ { exit } { print "    " $0 }')
  awk -v want="$usage" 'BEGIN { n = split(want, w, "\n") }
    { line[NR] = $0 } END { for (i = 1; i + n - 1 <= NR; ++i) { ok = 1
        for (j = 1; j <= n; ++j) if (line[i + j - 1] != w[j]) { ok = 0; break }
        if (ok) exit 0 } exit 1 }' "$readme" || fail "README.md lacks the usage of $c as its help gives it (scripts/gen-cli-docs.sh KESTREL --usage prints them)"
done
echo "installed and checked under $prefix"
