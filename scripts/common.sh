# Sourced by the scripts in this folder: one-line failures and the name of
# the machine's release. The sourcing script sets `name` first.

# A line on standard error, after the script's name.
log() { printf '%s: %s\n' "${name:-${0##*/}}" "$*" >&2; }
# A line saying what failed and why, then exit status 1.
die() {
  log "$*"
  exit 1
}
# "Debian GNU/Linux 13 (trixie)", or what the machine says it is.
release() { (. /etc/os-release 2>/dev/null && printf '%s' "${PRETTY_NAME:-an unknown system}") || printf 'an unknown system'; }
# Fails with the Debian package to install when a program is missing.
needProgram() {  # PROGRAM PACKAGE [WHO-INSTALLS-IT]
  command -v "$1" >/dev/null ||
    die "$1 is missing: install the Debian package $2${3:+ ($3 installs it)}"
}
