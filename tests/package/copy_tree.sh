#!/usr/bin/env bash
# A clone of SOURCE-DIR's commit at DEST, as a user gets it with git clone,
# with the uncommitted changes of SOURCE-DIR's working tree on top (so the
# tests see the tree being tested), and no build tree.
#
# usage: tests/package/copy_tree.sh SOURCE-DIR DEST
set -euo pipefail
src=$1 dest=$2
commit=$(git -C "$src" rev-parse HEAD)
mkdir -p "$(dirname "$dest")"
git clone -q --no-checkout --shared "$src" "$dest"
git -C "$dest" checkout -q --detach "$commit"
# What the working tree changed, added or removed (ignored files stay out).
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [[ -e $file || -L $file ]] && printf '%s\0' "$file"; done |
  tar --null -T - -cf -) | tar -C "$dest" -xf -
(cd "$src" && git ls-files -z --deleted) | (cd "$dest" && xargs -0 -r rm -f --)
