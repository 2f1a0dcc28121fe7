#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The licence line of the tree's sources: "SPDX-License-Identifier: Apache-2.0"
# (LICENSE) in each C, C++, Python, shell and CMake file, in that language's
# comment syntax, on the first line or right after a shebang line (and after a
# Python coding line).
#
#   scripts/spdx.sh [FILE...]            adds the line where it is missing (again: no change)
#   scripts/spdx.sh --check [FILE...]    lists the sources without it; status 1 when there is one
#   scripts/spdx.sh --self-test          the script against a folder of samples
#
# Without FILE the sources of the tree: the files git knows (tracked, or new
# and not ignored), or, outside a git work tree, every file but build*/ and
# .git/; .ci/ (the CI machine's entry point) is left out. A source is a file named *.c, *.h, *.cpp, *.cc, *.hpp, *.py, *.sh,
# *.cmake, *.cmake.in or CMakeLists.txt, or any other file whose first line is
# a shebang of sh, bash or python. A file carries the line when one of its
# first SPDX_HEAD_LINES lines is that comment.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ID="SPDX-License-Identifier: Apache-2.0"
SPDX_HEAD_LINES=5   # lines at a file's top where the line is looked for

# comment_style FILE: c (/* */), cpp (//), hash (#), or nothing for a file that is no source
comment_style() {
  case $1 in
    *.c | *.h) echo c ;;
    *.cpp | *.cc | *.hpp) echo cpp ;;
    *.py | *.sh | *.cmake | *.cmake.in | */CMakeLists.txt | CMakeLists.txt) echo hash ;;
    *)
      local first=""
      IFS= read -r first <"$1" 2>/dev/null || true
      case $first in
        '#!'*/sh | '#!'*/sh\ * | '#!'*/bash | '#!'*/bash\ * | '#!'*"env bash"* | '#!'*"env sh"* | '#!'*python*) echo hash ;;
      esac
      ;;
  esac
}

# The line itself, alone in its comment (not a mention of it in a text).
has_line() { head -n "$SPDX_HEAD_LINES" "$1" | grep -Eq '^(#|//|/\*) SPDX-License-Identifier: Apache-2\.0( \*/)?'$'\r''?$'; }

# The tree's sources, one a line, relative to the root.
tree_sources() {
  local f
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files --cached --others --exclude-standard
  else
    (cd "$root" && find . -path ./.git -prune -o -path ./.ci -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||')
  fi | while IFS= read -r f; do
    case $f in .ci/*) continue ;; esac   # the CI machine's entry point, not the project's sources
    [ -f "$root/$f" ] && [ ! -L "$root/$f" ] && [ -n "$(comment_style "$root/$f")" ] && echo "$f"
  done
}

# add FILE: writes the line into FILE (keeping its mode and line ending)
add() {
  local file=$1 style text cr="" after=0 first="" second=""
  style=$(comment_style "$file")
  case $style in
    c) text="/* $ID */" ;;
    cpp) text="// $ID" ;;
    hash) text="# $ID" ;;
    *) return 0 ;;
  esac
  { IFS= read -r first || true; IFS= read -r second || true; } <"$file"
  case $first in *$'\r') cr=$'\r' ;; esac
  if [ "${first#\#!}" != "$first" ]; then after=1; fi
  # A Python coding line must stay on line 1 or 2.
  if [ "$style" = hash ]; then
    local coding='^#.*coding[:=]'
    if [ $after = 0 ] && [[ $first =~ $coding ]]; then after=1; fi
    if [ $after = 1 ] && [[ $second =~ $coding ]]; then after=2; fi
  fi
  local tmp
  tmp=$(mktemp "$file.spdx.XXXXXX")
  {
    head -n "$after" "$file"
    printf '%s%s\n' "$text" "$cr"
    tail -n +"$((after + 1))" "$file"
  } >"$tmp"
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
}

self_test() {
  local dir status=0
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  mkdir -p "$dir/sub"
  printf 'int x;\n' >"$dir/a.c"
  printf '#pragma once\n' >"$dir/a.h"
  printf 'int y;\n' >"$dir/b.cpp"
  printf '#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\nprint(1)\n' >"$dir/c.py"
  printf '#!/bin/sh\necho hi\r\n' >"$dir/run"
  chmod 755 "$dir/run"
  printf 'add_library(x x.c)\n' >"$dir/sub/CMakeLists.txt"
  printf '# says SPDX-License-Identifier: Apache-2.0 in a text\nx=1\n' >"$dir/mention.sh"
  printf '' >"$dir/__init__.py"
  printf 'just text\n' >"$dir/notes.txt"
  printf '/* SPDX-License-Identifier: Apache-2.0 */\nint z;\n' >"$dir/done.c"
  local files=("$dir/a.c" "$dir/a.h" "$dir/b.cpp" "$dir/c.py" "$dir/run" "$dir/sub/CMakeLists.txt"
    "$dir/__init__.py" "$dir/mention.sh" "$dir/notes.txt" "$dir/done.c")
  local missing
  missing=$("$0" --check "${files[@]}" 2>/dev/null | sort | tr '\n' ' ') && status=1
  [ "$missing" = "$(printf '%s\n' "${files[@]:0:8}" | sort | tr '\n' ' ')" ] || { echo "check listed: $missing"; status=1; }
  "$0" "${files[@]}"
  "$0" "${files[@]}"   # twice: no second line
  "$0" --check "${files[@]}" >/dev/null || { echo "lines missing after adding them"; status=1; }
  expect() {  # file expected-content (a printf format of the identifier)
    # shellcheck disable=SC2059
    if [ "$(cat "$1")" != "$(printf "$2" "$ID")" ]; then
      echo "$1:"; cat "$1"; status=1
    fi
  }
  expect "$dir/a.c" '/* %s */\nint x;'
  expect "$dir/a.h" '/* %s */\n#pragma once'
  expect "$dir/b.cpp" '// %s\nint y;'
  expect "$dir/c.py" '#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n# %s\nprint(1)'
  expect "$dir/run" '#!/bin/sh\n# %s\necho hi\r'
  expect "$dir/sub/CMakeLists.txt" '# %s\nadd_library(x x.c)'
  expect "$dir/__init__.py" '# %s'
  expect "$dir/mention.sh" '# %s\n# says SPDX-License-Identifier: Apache-2.0 in a text\nx=1'
  expect "$dir/notes.txt" 'just text'
  expect "$dir/done.c" '/* %s */\nint z;'
  [ -x "$dir/run" ] || { echo "the mode of run was lost"; status=1; }
  [ $status = 0 ] && echo "spdx self-test: passed"
  return $status
}

mode=add
case ${1:-} in
  --check) mode=check; shift ;;
  --self-test) self_test; exit ;;
esac
files=("$@")
if [ ${#files[@]} = 0 ]; then
  cd "$root"
  mapfile -t files < <(tree_sources)
fi
lacking=0
for f in "${files[@]}"; do
  [ -n "$(comment_style "$f")" ] || continue
  has_line "$f" && continue
  if [ $mode = check ]; then
    echo "$f"
    lacking=$((lacking + 1))
  else
    add "$f"
  fi
done
if [ $mode = check ] && [ $lacking -gt 0 ]; then
  echo "spdx: $lacking source(s) without \"$ID\" (scripts/spdx.sh adds it)" >&2
  exit 1
fi
exit 0
