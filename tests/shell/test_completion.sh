#!/usr/bin/env bash
# Checks the bash completion of trellin-cli: a table of command lines and the
# words completion offers for their last word, with presets in a settings file
# and files in a folder made here; then that it offers what the program's own
# lists hold (--help, --list-fields, --list-formats).
# Usage: test_completion.sh COMPLETION_SCRIPT TRELLIN_CLI
set -uo pipefail
script=$(realpath "$1") cli=$(realpath "$2")
export LC_ALL=C.UTF-8
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export APPDATA=$tmp/appdata HOME=$tmp/home
mkdir -p "$APPDATA/trellin" "$HOME" "$tmp/work/sub folder" "$tmp/work/out"
cat >"$APPDATA/trellin/config.json" <<'JSON'
{"language": "en", "presets": [
  {"id": "p1", "name": "Web 1200"},
  {"id": "p2", "name": "say \"hi\" it's"},
  {"id": "p3", "name": "透かし"}
]}
JSON
cd "$tmp/work"
touch a.JPG b.png c.Tiff notes.txt photo.jpeg.txt

# shellcheck source=/dev/null
source "$script"

failures=0
# check EXPECTED WORD...: completes the last WORD of "trellin-cli WORD...";
# EXPECTED is the sorted answers joined by "|".
# completions SEP WORD...: the sorted answers for the last WORD, joined by SEP.
completions() {
  local sep=$1
  shift
  COMP_WORDS=(trellin-cli "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _trellin_cli "$cli" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd "$sep"
}
check() {
  local expected=$1
  shift
  local got
  got=$(completions '|' "$@")
  if [[ $got != "$expected" ]]; then
    echo "FAIL: trellin-cli $*" >&2
    echo "  expected: $expected" >&2
    echo "  got:      $got" >&2
    failures=$((failures + 1))
  fi
}

check '--conflict' --con
check '--preset|--preset-file|--preview' --pre
check 'number' --conflict n
check 'skip' --conflict = s          # "=" breaks words, as it does by default
check '--conflict=abort' --conflict=a
check 'en|ja' a.JPG --lang ''
check 'webp' --set out_format = w
check 'avif|bmp|gif|jpg|jxl|keep|png|tiff|webp' --set out_format = ''
check 'out_format=jpg|out_format=jxl' --set out_format=j
check 'quality=' --set qual
check 'wm_text=|wm_text_color=|wm_tile=|wm_tile_gap=' --set wm_t
check '' --set out_format = x
check 'Web\ 1200' -p W
check 'Web\ 1200' -p 'Web\ 1'
check "Web\\ 1200|say\\ \\\"hi\\\"\\ it\\'s|透かし" -p ''
check '"say \"hi\" it'"'"'s"' --preset '"s'
check "'say \"hi\" it'\\''s'" --preset "'s"
check '--preset=透かし' --preset=透
check '透かし' --preset = 透
check 'out|sub folder' -o ''
check 'a.JPG|b.png|c.Tiff|out|sub folder' ''
check 'a.JPG' -q a
check '' -j ''
check '' --text ''

check '--memory-limit|--meta' --me
check '--animation-limit|--author' --a
check '--conflict|--copyright' --co
check 'keep|rights|strip' --meta ''
check 'rights' --meta = r
check '--meta=strip' --meta=s
check '' --author ''
check '' --copyright = ''
check 'meta_author=|meta_copyright=|meta_mode=' --set meta_
check 'tc|tl|tr' --set wm_anchor = t
check 'wm_anchor=bc|wm_anchor=bl|wm_anchor=br' --set wm_anchor=b
check 'false|true' --set wm_tile = ''
check 'height|long|short|width' --set resize_mode = ''
check '' --set quality = ''
check 'a.JPG' --tile a
# --watch takes no value: folders and images follow; --settle and --poll take seconds.
check '--watch' --watc
check 'a.JPG|b.png|c.Tiff|out|sub folder' --watch ''
check '' --settle ''
check '' --poll = ''
check '--poll|--preset|--preset-file|--preview' --p

# The completion offers what the program lists: every field of --list-fields
# (and nothing else) after --set, the values of --list-formats for out_format,
# the values of meta_mode for --meta, and options the program takes, among
# them every option its help names.
expect_words() {  # expect_words WHAT EXPECTED... -- completes the last of "trellin-cli WORD..."
  local what=$1 expected=$2
  shift 2
  local got
  got=$(completions ' ' "$@")
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $what" >&2
    echo "  program:    $expected" >&2
    echo "  completion: $got" >&2
    failures=$((failures + 1))
  fi
}
fields=$("$cli" --list-fields | cut -f1)
[[ $(wc -l <<<"$fields") -gt 20 && $fields == *meta_author* ]] || { echo "FAIL: --list-fields: $fields" >&2; failures=$((failures + 1)); }
expect_words 'the fields of --list-fields' "$(sed 's/$/=/' <<<"$fields" | sort | paste -sd ' ')" --set ''
expect_words 'the formats of --list-formats' "$("$cli" --list-formats | sort | paste -sd ' ')" --set out_format = ''
expect_words 'the values of meta_mode' "$("$cli" --list-fields | grep '^meta_mode'$'\t' | cut -f2 | tr ' ' '\n' | sort | paste -sd ' ')" --meta ''
options=$("$cli" --help | grep -oE '^  -[[:alnum:]]|^  -[[:alnum:]], --[[:alnum:]-]+|^      --[[:alnum:]-]+' | tr -d ',' | tr ' ' '\n' | grep . | sort)
expect_words 'the options of --help' "$(paste -sd ' ' <<<"$options")" -
for option in $options; do
  if "$cli" "$option" 2>&1 >/dev/null | grep -q 'unknown option'; then
    echo "FAIL: the help names $option, which the program does not take" >&2
    failures=$((failures + 1))
  fi
done
for option in --meta --author --copyright --set --tile -o --preset; do
  grep -qx -- "$option" <<<"$options" || { echo "FAIL: no $option among the options" >&2; failures=$((failures + 1)); }
done

# No settings file: the default preset; a missing program: no names, no error.
APPDATA=$tmp/empty check 'プリセット1' -p ''
cli=$tmp/none check '' -p ''

if ((failures)); then
  echo "$failures completion case(s) failed" >&2
  exit 1
fi
echo "completion: all cases passed"
