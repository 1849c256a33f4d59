#!/usr/bin/env bash
# Checks the bash completion of trellin-cli: a table of command lines and the
# words completion offers for their last word, with presets in a settings file
# and files in a folder made here.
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
check() {
  local expected=$1
  shift
  COMP_WORDS=(trellin-cli "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _trellin_cli "$cli" 2>/dev/null
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd '|')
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

# No settings file: the default preset; a missing program: no names, no error.
APPDATA=$tmp/empty check 'プリセット1' -p ''
cli=$tmp/none check '' -p ''

if ((failures)); then
  echo "$failures completion case(s) failed" >&2
  exit 1
fi
echo "completion: all cases passed"
