#!/usr/bin/env bash
# Builds the Windows libraries the program links statically (zlib, libcurl
# with Schannel, libuv, c-ares, PCRE2) and GoogleTest, from Debian's source packages,
# with the mingw-w64 cross compiler. The result is a prefix in a cache outside
# the clone, named after the versions it was built from, so a second run
# reuses it. Prints the prefix on standard output; progress goes to stderr.
#
# usage: scripts/windows-deps.sh
# Environment: ZULPROXY_WIN_DEPS_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/zulproxy-win-deps).
set -euo pipefail
# The whole script is read before it runs, so editing it meanwhile is safe.
{
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain="$root/cmake/toolchain-x86_64-w64-mingw32.cmake"
cache="${ZULPROXY_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zulproxy-win-deps}"
jobs=$(nproc)

name=windows-deps
. "$root/scripts/common.sh"

needProgram x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix "scripts/install-deps.sh windows"
needProgram cmake cmake "scripts/install-deps.sh windows"
needProgram ninja ninja-build "scripts/install-deps.sh windows"
needProgram dpkg-source dpkg-dev "scripts/install-deps.sh windows"  # apt-get source unpacks with it
[[ -f /usr/src/googletest/CMakeLists.txt ]] ||
  die "/usr/src/googletest is missing: install the Debian package googletest (scripts/install-deps.sh windows installs it)"

# source package -> a binary package built from it, whose candidate version
# in the machine's package index is the version wanted
declare -A probe=([zlib]=zlib1g-dev [curl]=libcurl4-openssl-dev [libuv1]=libuv1-dev
  [c-ares]=libc-ares-dev [pcre2]=libpcre2-dev)
sources=(zlib curl libuv1 c-ares pcre2)

# The source version behind each binary package's candidate, a line
# "binary version" each: "Source: name (ver)" when they differ (a binary-only
# rebuild), else the binary's own version. One apt-cache run for all of them:
# each run parses every package list, seconds on a busy machine.
candidateSourceVersions() {
  apt-cache show --no-all-versions "$@" 2>/dev/null | awk '
    function flush() { if (pkg != "") print pkg, (src != "" ? src : ver); pkg = src = ver = "" }
    /^Package:/ { flush(); pkg = $2 }
    /^Source:/ && $3 != "" { gsub(/[()]/, "", $3); src = $3 }
    /^Version:/ { ver = $2 }
    END { flush() }'
}

# Raise when a change below alters the built libraries (their options,
# which ones are built); the toolchain file counts by its content.
recipe=4

# Everything that changes the built files: the wanted versions, the
# compilers, GoogleTest's sources and the recipe with its toolchain file.
wantedManifest() {
  local pkg ver bin
  local -A candidate=()
  while read -r bin ver; do candidate[$bin]=$ver; done < <(candidateSourceVersions "${probe[@]}")
  for pkg in "${sources[@]}"; do
    ver=${candidate[${probe[$pkg]}]:-}
    [[ -n "$ver" ]] || die "no version of ${probe[$pkg]} in the package index (run apt-get update)"
    printf '%s %s\n' "$pkg" "$ver"
  done
  for pkg in googletest g++-mingw-w64-x86-64-posix; do
    ver=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null) || true
    [[ -n "$ver" ]] || die "$pkg is not installed (scripts/install-deps.sh windows installs it)"
    printf '%s %s\n' "${pkg/g++-mingw-w64-x86-64-posix/mingw}" "$ver"
  done
  printf 'recipe %s.%s\n' "$recipe" "$(sha256sum <"$toolchain" | cut -c1-8)"
}

# "zlib 1:1.2.13.dfsg-1" lines -> "zlib-1.2.13.dfsg-1_curl-..." (epochs dropped)
keyOf() { awk '{ v = $2; sub(/^[0-9]+:/, "", v); k = k (k == "" ? "" : "_") $1 "-" v } END { print k }'; }

# A fresh machine may have no package index yet.
if [[ -z "$(candidateSourceVersions "${probe[curl]}")" ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  log "no package index: apt-get update"
  "${sudo[@]}" apt-get update -qq ||
    die "apt-get update failed (see above): is the archive in /etc/apt/sources.list reachable?"
fi
wanted=$(wantedManifest)

# A prefix is usable when its build finished (built.txt is written last).
# Either it was built from exactly these versions, or these were wanted and
# could not be downloaded, so it was built from the nearest ones that could.
for dir in "$cache"/*/; do
  [[ -f "$dir/built.txt" && -f "$dir/wanted.txt" ]] || continue
  if [[ "$(cat "$dir/wanted.txt")" == "$wanted" ]]; then
    printf '%s\n' "${dir%/}"
    exit 0
  fi
done

mkdir -p "$cache"
work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS

# --- sources: apt-get source with a private deb-src list for the archives
# the machine already uses, so the system's apt configuration is untouched.
apt=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt/sources"
     -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
)
mkdir -p "$work/apt/sources" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
shopt -s nullglob
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f "$f" ]] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
done >"$work/apt/sources/deb-src.list"
for f in /etc/apt/sources.list.d/*.sources; do
  # deb822 stanzas whose Types include deb, turned into deb-src ones
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:([^\n]* )?deb( |\n|$)/ {
         gsub(/(^|\n)#[^\n]*/, ""); sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
done >"$work/apt/sources/deb-src.sources"
shopt -u nullglob
log "reading the source package index"
apt-get -qq "${apt[@]}" update >/dev/null 2>"$work/apt/update.log" ||
  { cat "$work/apt/update.log" >&2; die "apt-get update of the source index failed (see above)"; }

# Downloads and unpacks (patches applied) one source package into $work/src,
# the wanted version when the archive serves it, else the highest one that
# it does. Prints the version it got. Where the archive serves no version
# whole but does serve the wanted version's upstream tarball (checked, as
# every download, against the signed source index), that tarball is built
# without Debian's changes, and the version printed says "orig".
fetchSource() {
  local pkg=$1 want=$2 ver
  local versions
  versions=$(apt-cache "${apt[@]}" showsrc "$pkg" 2>/dev/null | awk '/^Version:/ { print $2 }' |
    sort -u | sort -r -V) || true  # highest first; the exact order only matters among fallbacks
  [[ -n "$versions" ]] || die "the source package $pkg is not in the source index of $(release)"
  for ver in "$want" $(grep -vxF "$want" <<<"$versions"); do
    if (cd "$work/src" && apt-get -qq "${apt[@]}" source "$pkg=$ver" >"$work/apt/source-$pkg.log" 2>&1); then
      printf '%s\n' "$ver"
      return 0
    fi
    log "$pkg $ver cannot be downloaded whole, trying another version"
  done
  local upstream=${want#*:}
  upstream=${upstream%-*}
  local orig="$work/orig-$pkg"
  mkdir -p "$orig"
  chmod 777 "$orig"
  (cd "$orig" && apt-get -qq "${apt[@]}" source --download-only "$pkg=$want" >"$work/apt/orig-$pkg.log" 2>&1) || true
  local tarball
  tarball=$(find "$orig" -maxdepth 1 -name "${pkg}_${upstream}.orig.tar.*" | head -n1)
  if [[ -z "$tarball" ]]; then
    tail -n 5 "$work/apt/source-$pkg.log" >&2
    die "no version of the source package $pkg can be downloaded from the archive (not even the upstream tarball of $want)"
  fi
  log "$pkg: the archive serves Debian's changes of no version; building $(basename "$tarball") of $want without them"
  mkdir -p "$orig/tree"
  tar -xf "$tarball" -C "$orig/tree" || die "unpacking $(basename "$tarball") failed"
  local top
  top=$(find "$orig/tree" -mindepth 1 -maxdepth 1 -type d)
  [[ $(wc -l <<<"$top") -eq 1 && -n "$top" ]] || die "$(basename "$tarball") holds no single top folder"
  mv "$top" "$work/src/$pkg-$upstream"
  printf '%s+orig\n' "$want"
}

built=""
for pkg in "${sources[@]}"; do
  want=$(awk -v p="$pkg" '$1 == p { print $2 }' <<<"$wanted")
  got=$(fetchSource "$pkg" "$want")
  built+="$pkg $got"$'\n'
done
built+=$(grep -E '^(googletest|mingw|recipe) ' <<<"$wanted")
key=$(keyOf <<<"$built")
prefix="$cache/$key"
stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib"
log "building into $prefix"

srcdir() { find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }

# Each library's notice goes with it: the copyright file of the source package
# it is built from, with the version, in notices/<package>/ of the prefix, so
# the Windows zip's THIRD-PARTY-NOTICES.txt (cmake/Notices.cmake) is made
# from the very sources built. An upstream tarball built without Debian's
# changes has no Debian copyright file: its own licence files stand in.
for pkg in "${sources[@]}"; do
  src=$(srcdir "$pkg")
  notice="$stage/notices/$pkg"
  mkdir -p "$notice"
  awk -v p="$pkg" '$1 == p { print $2 }' <<<"$built" >"$notice/version"
  if [[ -f "$src/debian/copyright" ]]; then
    cp "$src/debian/copyright" "$notice/copyright"
    printf 'the copyright file of the Debian source package %s\n' "$pkg" >"$notice/from"
  else
    licences=$(find "$src" -maxdepth 1 -type f \( -iname 'licen[cs]e*' -o -iname 'copying*' \) | sort)
    [[ -n "$licences" ]] || die "$pkg: neither debian/copyright nor a licence file in $(basename "$src")"
    while IFS= read -r f; do cat "$f"; done <<<"$licences" >"$notice/copyright"
    printf 'the licence files of the upstream tarball of %s (%s), built without Debian'"'"'s changes\n' \
      "$pkg" "$(xargs -n1 basename <<<"$licences" | tr '\n' ' ' | sed 's/ $//')" >"$notice/from"
  fi
done

# Every library: static, release, with the same toolchain and prefix. The
# build folder (a random name under the cache) is written as "." wherever
# the compiler would record it (__FILE__), so the program linked with these
# libraries does not carry that name.
configure() {
  local lib=$1 src=$2
  shift 2
  nice cmake -S "$src" -B "$work/build/$lib" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$work=." -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$work=." \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_PREFIX_PATH="$stage" \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$work/$lib-configure.log" 2>&1 ||
    { tail -n 40 "$work/$lib-configure.log" >&2; die "configuring $lib failed"; }
}
build() {
  local lib=$1
  shift
  nice cmake --build "$work/build/$lib" -j "$jobs" "$@" >"$work/$lib-build.log" 2>&1 ||
    { tail -n 40 "$work/$lib-build.log" >&2; die "building $lib failed"; }
}
install() {
  nice cmake --install "$work/build/$1" >"$work/$1-install.log" 2>&1 ||
    { tail -n 40 "$work/$1-install.log" >&2; die "installing $1 failed"; }
}
# One library whose whole build installs as it is: NAME SOURCE [CMAKE-ARGUMENT...].
library() {
  local lib=$1 started=$SECONDS
  configure "$@"
  build "$lib"
  install "$lib"
  log "$lib: $((SECONDS - started)) s"
}

# zlib: Debian's tarball has no win32/zlib1.rc, so only the static target builds.
t=$SECONDS
configure zlib "$(srcdir zlib)"
build zlib --target zlibstatic
cp "$work/build/zlib/libzlibstatic.a" "$stage/lib/libz.a"
cp "$(srcdir zlib)/zlib.h" "$work/build/zlib/zconf.h" "$stage/include/"
log "zlib: $((SECONDS - t)) s"

library curl "$(srcdir curl)" \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON \
  -DZLIB_INCLUDE_DIR="$stage/include" -DZLIB_LIBRARY="$stage/lib/libz.a" \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
  -DBUILD_TESTING=OFF -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

library libuv "$(srcdir libuv1)" -DLIBUV_BUILD_TESTS=OFF -DLIBUV_BUILD_BENCH=OFF
# Only the static library: nothing may link the DLL by accident.
rm -f "$stage/lib/libuv.dll.a" "$stage/bin/libuv.dll" "$stage/lib/pkgconfig/libuv.pc"

# c-ares reads Windows' own DNS settings (the adapters' servers, the hosts
# file) itself. Its 1.18 inet_net_pton.c uses INADDRSZ, which only the
# system headers of Unix define (<arpa/nameser_compat.h>): given here, with
# Release's own flags.
library c-ares "$(srcdir c-ares)" \
  -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG -DINADDRSZ=4" \
  -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF \
  -DCARES_BUILD_CONTAINER_TESTS=OFF -DCARES_INSTALL=ON

library pcre2 "$(srcdir pcre2)" \
  -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF \
  -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF \
  -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF \
  -DPCRE2_SUPPORT_LIBREADLINE=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF

library googletest /usr/src/googletest -Dgtest_force_shared_crt=OFF

printf '%s\n' "$wanted" >"$stage/wanted.txt"
printf '%s\n' "$built" >"$stage/built.txt"
# Published by one rename, so a build beside this one (another clone's test
# run) sees the whole prefix or none of it, never one being replaced; if it
# finished first, its prefix is kept and used. One without built.txt was
# left by a build that was cut off.
[[ ! -d "$prefix" || -f "$prefix/built.txt" ]] || rm -rf "$prefix"
if ! mv -T "$stage" "$prefix" 2>/dev/null; then
  [[ -f "$prefix/built.txt" ]] || die "cannot move the built libraries to $prefix"
  log "a build beside this one finished first: its libraries are used"
fi
log "done in $((SECONDS - start)) s"
printf '%s\n' "$prefix"
exit
}
