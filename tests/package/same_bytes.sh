#!/usr/bin/env bash
# Two builds of one commit made the same packages: FIRST and SECOND are two
# build trees, each with SHA256SUMS beside its packages. Each SHA256SUMS must
# match its packages, both must name the same ones, and each package must be
# byte for byte the same; for one that is not, diffoscope says where.
#
# usage: tests/package/same_bytes.sh FIRST-BUILD-DIR SECOND-BUILD-DIR
set -euo pipefail
first=$1 second=$2
log() { printf 'same-bytes: %s\n' "$*" >&2; }
failed=0
for dir in "$first" "$second"; do
  [[ -s "$dir/SHA256SUMS" ]] || { log "FAILED: no SHA256SUMS in $dir"; exit 1; }
  (cd "$dir" && sha256sum --quiet --strict -c SHA256SUMS) >&2 ||
    { log "FAILED: SHA256SUMS in $dir does not match its packages"; failed=1; }
done
names() { awk '{ print $2 }' "$1/SHA256SUMS" | sort; }
[[ "$(names "$first")" == "$(names "$second")" ]] ||
  { log "FAILED: the builds made different packages: $(names "$first" | tr '\n' ' ')/ $(names "$second" | tr '\n' ' ')"; exit 1; }
for name in $(names "$first"); do
  if cmp -s "$first/$name" "$second/$name"; then
    log "$name: the same bytes ($(cut -c1-16 <<<"$(sha256sum <"$first/$name")")...)"
  else
    log "FAILED: $name differs between $first and $second; diffoscope:"
    command -v diffoscope >/dev/null || { log "diffoscope is missing: install the Debian package diffoscope"; exit 1; }
    diffoscope --no-progress --text - "$first/$name" "$second/$name" 2>&1 | head -n 300 >&2 || true
    failed=1
  fi
done
exit "$failed"
