#!/usr/bin/env bash
# Writes the manual page and the shell completions of the `kestrel` command
# from its own help texts, so they always describe the program they come with:
#   scripts/gen-cli-docs.sh KESTREL OUTDIR [VERSION]
# gives OUTDIR/kestrel.1, OUTDIR/kestrel.bash (bash) and OUTDIR/_kestrel (zsh).
# The build runs it after linking `kestrel`; `cmake --install` installs the results.
#   scripts/gen-cli-docs.sh KESTREL --usage
# prints the commands' usage block of README.md (tests/install checks that it is current).
set -euo pipefail
kestrel=$1
out=$2
version=${3:-}
export LC_ALL=C
if [ "$out" = --usage ]; then
  for c in $("$kestrel" --help | awk '/^commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }'); do
    "$kestrel" "$c" --help | awk 'NR == 1 { sub(/^usage: /, ""); print "    " $0; next } /^$/ { exit } { print "    " $0 }'
  done
  exit 0
fi
mkdir -p "$out"
us=$(printf '\037')

# The commands as `kestrel --help` lists them: "  NAME   summary" after "commands:".
commands=$("$kestrel" --help | awk '/^commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || { echo "gen-cli-docs: no commands in '$kestrel --help'" >&2; exit 1; }
summary() { "$kestrel" --help | awk -v c="$1" '/^commands:/ { on = 1; next }
  on && $1 == c { sub(/^  [a-z]+ +/, ""); print; exit }'; }

# The options of one command, one per line: NAME, ARG and DESCRIPTION separated by the
# unit separator (\037, which `read` does not merge like tabs; ARG empty for a flag).
# Taken from the option lines of its help ("  --name ARG   text" or "  --name   text") and,
# for any the lines do not describe, from its usage ("[--name ARG]").
options() {
  "$kestrel" "$1" --help | awk '
    function add(name, arg, text) { if (!(name in seen)) { seen[name] = 1; order[++n] = name }
      if (arg != "" && args[name] == "") args[name] = arg; if (text != "" && texts[name] == "") texts[name] = text }
    /^usage:/ || (inusage && /^   /) {
      inusage = 1; line = $0
      while (match(line, /--[a-z0-9-]+( [A-Za-z][^] |)]*)?/)) {
        word = substr(line, RSTART, RLENGTH); line = substr(line, RSTART + RLENGTH)
        sp = index(word, " ")
        if (sp) add(substr(word, 1, sp - 1), substr(word, sp + 1), "")
        else add(word, "", "")
      }
      next
    }
    { inusage = 0 }
    /^  +--[a-z]/ {
      line = $0; sub(/^ +/, "", line)
      name = line; sub(/[ =].*/, "", name)
      rest = substr(line, length(name) + 1); arg = ""
      if (rest ~ /^ [^ ]/) { arg = substr(rest, 2); sub(/ .*/, "", arg); rest = substr(rest, length(arg) + 2) }
      sub(/^ +/, "", rest)
      add(name, arg, rest)
    }
    END { add("--help", "", "print the help of the command")
      for (i = 1; i <= n; ++i) printf "%s\037%s\037%s\n", order[i], args[order[i]], texts[order[i]] }'
}

# Roff-safe text: backslashes doubled as \e, a leading dot or quote protected.
roff() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" -e 's/-/\\-/g'; }

# --- the manual page -------------------------------------------------------
{
  echo ".TH KESTREL 1 \"\" \"Kestrel Player${version:+ $version}\" \"User Commands\""
  echo ".SH NAME"
  echo "kestrel \\- inspect, play, export, record and serve the recordings of multi-channel DVRs"
  echo ".SH SYNOPSIS"
  echo ".B kestrel"
  echo ".I COMMAND"
  echo "[\\fIOPTIONS\\fR]"
  echo ".br"
  echo ".B kestrel"
  echo ".I COMMAND"
  echo ".B \\-\\-help"
  echo ".SH DESCRIPTION"
  echo "The command-line tool of Kestrel Player. Channels are numbered 1 to 16 as the user sees them, in"
  echo "every option and every JSON field. Every command answers"
  echo ".BR \\-\\-help ."
  echo ".SH COMMANDS"
  for c in $commands; do
    echo ".SS $c"
    summary "$c" | roff
    echo ".PP"
    echo ".nf"
    "$kestrel" "$c" --help | roff
    echo ".fi"
  done
  echo ".SH EXIT STATUS"
  echo "0 success, 1 failure (the reason on standard error), 2 a usage error; 130 after Ctrl-C and 143"
  echo "after SIGTERM for"
  echo ".B play"
  echo "and"
  echo ".BR export ."
  echo ".SH ENVIRONMENT"
  echo ".TP"
  echo ".B KESTREL_PASSWORD"
  echo "the DVR's password for"
  echo ".B record"
  echo "and"
  echo ".B serve"
  echo "when no \\-\\-password\\-file is given."
  echo ".SH SEE ALSO"
  echo ".BR kestrel\\-player (1),"
  echo ".BR ffmpeg (1)"
} >"$out/kestrel.1"

# --- bash -----------------------------------------------------------------------
{
  echo "# bash completion for kestrel, generated from its help texts by scripts/gen-cli-docs.sh"
  echo "_kestrel() {"
  echo "    local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]}"
  echo "    local commands='$(echo $commands) help'"
  echo "    if [ \"\$COMP_CWORD\" -eq 1 ]; then"
  echo "        COMPREPLY=(\$(compgen -W \"\$commands --help\" -- \"\$cur\"))"
  echo "        return"
  echo "    fi"
  echo "    local flags= valued="
  echo "    case \${COMP_WORDS[1]} in"
  echo "        help) [ \"\$COMP_CWORD\" -eq 2 ] && COMPREPLY=(\$(compgen -W \"\$commands\" -- \"\$cur\")); return ;;"
  for c in $commands; do
    f=$(options "$c" | awk -F"$us" '$2 == "" { printf "%s ", $1 }')
    v=$(options "$c" | awk -F"$us" '$2 != "" { printf "%s ", $1 }')
    echo "        $c) flags='${f% }' valued='${v% }' ;;"
  done
  echo "        *) return ;;"
  echo "    esac"
  echo "    case \" \$valued \" in"
  echo "        *\" \$prev \"*)"
  echo "            case \$prev in"
  echo "                --bmp) COMPREPLY=(\$(compgen -d -- \"\$cur\")) ;;"
  echo "                --yuv|--out|--record-avi|--password-file) COMPREPLY=(\$(compgen -f -- \"\$cur\")) ;;"
  echo "                --channel) COMPREPLY=(\$(compgen -W '1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16' -- \"\$cur\")) ;;"
  echo "                --format-index) COMPREPLY=(\$(compgen -W '0 1 2 3 4 5 6' -- \"\$cur\")) ;;"
  echo "                *) COMPREPLY=() ;;"
  echo "            esac"
  echo "            return ;;"
  echo "    esac"
  echo "    if [[ \$cur == -* ]]; then"
  echo "        COMPREPLY=(\$(compgen -W \"\$flags \$valued\" -- \"\$cur\"))"
  echo "    else"
  echo "        COMPREPLY=(\$(compgen -f -- \"\$cur\"))"
  echo "    fi"
  echo "}"
  echo "complete -o filenames -F _kestrel kestrel"
} >"$out/kestrel.bash"

# --- zsh ------------------------------------------------------------------------
# A description inside an _arguments item: no quotes, brackets or colons of its own.
zdesc() { sed -e "s/'/’/g" -e 's/\[/(/g' -e 's/\]/)/g' -e 's/:/;/g'; }
{
  echo "#compdef kestrel"
  echo "# zsh completion for kestrel, generated from its help texts by scripts/gen-cli-docs.sh"
  echo "_kestrel() {"
  echo "    local -a commands"
  echo "    commands=("
  for c in $commands; do
    echo "        '$c:$(summary "$c" | zdesc)'"
  done
  echo "        'help:the help of a command'"
  echo "    )"
  echo "    if (( CURRENT == 2 )); then"
  echo "        _describe 'command' commands"
  echo "        return"
  echo "    fi"
  echo "    case \$words[2] in"
  echo "        help) _describe 'command' commands ;;"
  for c in $commands; do
    echo "        $c) _arguments \\"
    options "$c" | while IFS=$'\037' read -r name arg text; do
      d=$(printf '%s' "$text" | zdesc)
      case $name in
        --bmp) action=_files\ -/ ;;
        --yuv|--out|--record-avi|--password-file) action=_files ;;
        --channel) action="(1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16)" ;;
        --format-index) action="(0 1 2 3 4 5 6)" ;;
        *) action=" " ;;
      esac
      if [ -n "$arg" ]; then
        echo "            '$name[$d]:$(printf '%s' "$arg" | zdesc):$action' \\"
      else
        echo "            '$name[$d]' \\"
      fi
    done
    echo "            '*:file:_files' ;;"
  done
  echo "    esac"
  echo "}"
  echo "_kestrel \"\$@\""
} >"$out/_kestrel"
