#!/usr/bin/env bash
# Builds the libraries of the Windows cross build that Debian ships no MinGW build of, from
# Debian's own source packages, at the versions the Linux build links: static libraries made with
# the MinGW-w64 (POSIX threads) compilers, installed into a per-user cache keyed by the versions
# and by this script (which holds every flag). A complete build is reused; the last line on
# standard output is its prefix (include/, lib/, lib/cmake/). Progress goes to standard error.
#
#   tools/windows-deps/build.sh [--print-prefix]
#
# --print-prefix prints where the cache for the installed versions is, without building.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
TRIPLE=x86_64-w64-mingw32
CC_CROSS=$TRIPLE-gcc-posix
CXX_CROSS=$TRIPLE-g++-posix
TOOLCHAIN="$ROOT/cmake/toolchains/mingw-w64.cmake"
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/stintra/windows-deps"
SOURCES_FILE=/etc/apt/sources.list.d/stintra-deb-src.sources
JOBS=2 # the machines have two cores, shared

# Source package and the -dev package of the Linux build that says its version, in build order
# (curl needs OpenSSL and nghttp2 before it).
LIBRARIES=(
  openssl:libssl-dev
  nghttp2:libnghttp2-dev
  curl:libcurl4-openssl-dev
  libdeflate:libdeflate-dev
  libzstd:libzstd-dev
  yaml-cpp:libyaml-cpp-dev
  protobuf:libprotobuf-dev
)

die() { printf 'windows-deps: %s\n' "$*" >&2; exit 1; }
note() { printf 'windows-deps: %s\n' "$*" >&2; }

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else die "need root (or sudo) to run: $*"
  fi
}

# ---- the deb-src entry ------------------------------------------------------------------------

# Prints "uri<TAB>suite<TAB>components<TAB>signed-by<TAB>types" for every entry of apt's source
# lists, one suite a line, from both the one-line (.list) and the deb822 (.sources) format.
apt_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk '
      { sub(/#.*/, "") }
      $1 != "deb" && $1 != "deb-src" { next }
      {
        type = $1; i = 2; signed = ""
        if ($2 ~ /^\[/) {
          while (i <= NF) {
            opt = $i; gsub(/[][]/, "", opt)
            if (opt ~ /^signed-by=/) { signed = substr(opt, 11) }
            if ($i ~ /\]$/) { i++; break }
            i++
          }
        }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
        printf "%s\t%s\t%s\t%s\t%s\n", uri, suite, comps, signed, type
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $f != "$SOURCES_FILE" ]] || continue
    awk '
      function flush(   n, m, s, k, uris, suites) {
        if (types != "" && enabled != "no") {
          n = split(uri, uris, " "); m = split(suite, suites, " ")
          for (k = 1; k <= n; k++)
            for (s = 1; s <= m; s++) printf "%s\t%s\t%s\t%s\t%s\n", uris[k], suites[s], comps, signed, types
        }
        types = uri = suite = comps = signed = ""; enabled = "yes"
      }
      BEGIN { enabled = "yes" }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^[ \t]+/, "")
        if (key == "types") types = $0
        else if (key == "uris") uri = $0
        else if (key == "suites") suite = $0
        else if (key == "components") comps = $0
        else if (key == "signed-by") signed = $0
        else if (key == "enabled") enabled = tolower($0)
      }
      END { flush() }' "$f"
  done
}

# The deb822 text of a deb-src entry for every archive and suite of this Debian release that apt
# fetches binaries from and no sources yet.
deb_src_entry() {
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [[ -n $codename ]] || die "no VERSION_CODENAME in /etc/os-release"
  apt_entries | awk -F'\t' -v release="$codename" '
    $2 !~ ("^" release "(-updates|-security)?$") { next }
    { key = $1 "\t" $2 }
    $5 ~ /(^| )deb-src( |$)/ { has_src[key] = 1 }
    $5 ~ /(^| )deb( |$)/ && !(key in seen) { seen[key] = 1; order[++n] = key; line[key] = $0 }
    END {
      for (i = 1; i <= n; i++) {
        if (order[i] in has_src) continue
        split(line[order[i]], f, "\t")
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", f[1], f[2], f[3]
        if (f[4] != "") printf "Signed-By: %s\n", f[4]
        printf "\n"
      }
    }'
}

ensure_deb_src() {
  local entry
  entry="$(deb_src_entry)"
  if [[ -z $entry ]]; then
    return 0 # apt has the sources of this release already
  fi
  if [[ -f $SOURCES_FILE && "$(cat "$SOURCES_FILE")" == "$entry" ]]; then
    return 0
  fi
  note "adding the source packages of the archive apt uses ($SOURCES_FILE), then apt-get update"
  printf '%s\n' "$entry" | as_root tee "$SOURCES_FILE" >/dev/null
  as_root apt-get update -qq >&2 || die "apt-get update failed after adding $SOURCES_FILE"
}

# ---- versions and sources ---------------------------------------------------------------------

# The source version of the library the Linux build links: from its -dev package, or else from
# any installed package built from the same source (the runtime library another -dev links).
linked_version() {
  local src="$1" dev="$2" version
  version="$(dpkg-query -W -f='${db:Status-Abbrev}${source:Version}' "$dev" 2>/dev/null || true)"
  if [[ $version == ii* ]]; then
    echo "${version#ii }" | tr -d ' '
    return
  fi
  version="$(dpkg-query -W -f='${db:Status-Abbrev}|${source:Package}|${source:Version}\n' |
    awk -F'|' -v src="$src" '$1 ~ /^ii/ && $2 == src && !found { print $3; found = 1 }')"
  [[ -n $version ]] || die "$src: neither $dev nor any other package built from it is installed (run ./dev setup)"
  echo "$version"
}

# Prints the versions of SRC in the archive whose upstream release is PREFIX or starts with
# PREFIX., newest first.
archive_versions() {
  local src="$1" prefix="$2" v
  apt-cache showsrc "$src" 2>/dev/null | awk '/^Version:/ { print $2 }' | while read -r v; do
    v="${v#*:}"
    if [[ ${v%-*} == "$prefix" || ${v%-*} == "$prefix".* ]]; then echo "$v"; fi
  done | sort -Vru
}

# Downloads SRC at VERSION into the cache's source folder unless it is there.
download_source() {
  local src="$1" version="$2" dir="$CACHE_ROOT/sources"
  mkdir -p "$dir"
  [[ -f $dir/${src}_$version.dsc ]] ||
    (cd "$dir" && apt-get source --download-only -qq "$src=$version" >/dev/null 2>&1)
}

# Downloads SRC at VERSION and prints the version fetched. The archive keeps only the latest
# update of a release, and a security update's source package may lack its .dsc on the mirror;
# then the newest one that downloads of the same upstream release stands in, else of the same
# stable series (3.0.x).
fetch_source() {
  local src="$1" version="${2#*:}" upstream candidate
  if download_source "$src" "$version"; then
    echo "$version"
    return
  fi
  upstream="${version%-*}"
  for candidate in $(archive_versions "$src" "$upstream") \
    $(archive_versions "$src" "$(cut -d. -f1-2 <<<"$upstream")"); do
    if download_source "$src" "$candidate"; then
      note "$src: the archive has no source package $version; building $candidate instead"
      echo "$candidate"
      return
    fi
  done
  die "$src: apt-get source finds neither $version nor another $upstream source package"
}

# Unpacks the fetched source package into a fresh folder under WORK and prints that folder.
unpack_source() {
  local src="$1" version="$2" work="$3" dest="$3/$1"
  rm -rf "$dest"
  dpkg-source --no-check -x "$CACHE_ROOT/sources/${src}_$version.dsc" "$dest" >/dev/null
  echo "$dest"
}

# ---- the builds (each runs inside the unpacked source, its output going to the log) -----------

cmake_build() {
  local prefix="$1"
  shift
  cmake -S . -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@"
  cmake --build _build -j "$JOBS"
  cmake --install _build
}

# OpenSSL's Configure prefixes the compiler with the cross prefix itself, and reads CC from the
# environment when exported, so the compiler is handed in as an argument. The configuration
# folder compiled in is Windows' default one, writable by administrators only, not this cache.
build_openssl() {
  local prefix="$1"
  env -u CC -u CXX ./Configure mingw64 --cross-compile-prefix=$TRIPLE- CC=gcc-posix CXX=g++-posix \
    no-shared no-tests --prefix="$prefix" --libdir=lib \
    --openssldir="C:/Program Files/Common Files/SSL"
  make -j "$JOBS" build_libs
  make install_dev
}

# MinGW has clock_gettime only in winpthreads' DLL import library; nghttp2 would use it and then
# fail curl's static link check.
build_nghttp2() {
  cmake_build "$1" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF
}

# curl's configure drops HTTP/2 silently when it cannot link nghttp2, so its summary is checked.
# OpenSSL's configuration file is not read: TLS is set up by the program alone.
build_curl() {
  local prefix="$1"
  PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" CC=$CC_CROSS \
    CPPFLAGS="-DNGHTTP2_STATICLIB -I/usr/$TRIPLE/include" LIBS="-lbcrypt -ladvapi32 -lcrypt32 -lws2_32" \
    ./configure --host=$TRIPLE --prefix="$prefix" --disable-shared --enable-static \
    --with-openssl="$prefix" --with-nghttp2="$prefix" --with-zlib="/usr/$TRIPLE" \
    --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-librtmp \
    --without-libssh2 --without-ca-bundle --without-ca-path --disable-ldap --disable-ldaps \
    --disable-openssl-auto-load-config --disable-manual --disable-docs 2>&1 | tee _configure.out
  grep -q 'HTTP2: *enabled' _configure.out || { echo "curl: configure did not enable HTTP2"; return 1; }
  make -j "$JOBS" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA install-binSCRIPTS
}

# libdeflate 1.14 builds with its own Makefile, which names the static library of a MinGW
# target libdeflatestatic.lib and installs a program too: the library is installed by hand.
build_libdeflate() {
  local prefix="$1" version
  make -j "$JOBS" CC=$CC_CROSS AR=$TRIPLE-ar CFLAGS="-O2" libdeflatestatic.lib
  version="$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[^"]*"\(.*\)"/\1/p' libdeflate.h)"
  install -D -m 644 libdeflatestatic.lib "$prefix/lib/libdeflate.a"
  install -D -m 644 libdeflate.h "$prefix/include/libdeflate.h"
  mkdir -p "$prefix/lib/pkgconfig"
  sed -e "s|@PREFIX@|$prefix|" -e "s|@LIBDIR@|$prefix/lib|" -e "s|@INCDIR@|$prefix/include|" \
    -e "s|@VERSION@|$version|" libdeflate.pc.in >"$prefix/lib/pkgconfig/libdeflate.pc"
}

build_libzstd() {
  cd build/cmake
  cmake_build "$1" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF
}

build_yaml_cpp() {
  cmake_build "$1" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF
}

# The code generator is the host's protoc of the same version.
build_protobuf() {
  cmake_build "$1" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_BUILD_EXAMPLES=OFF
}

# ---- driver -----------------------------------------------------------------------------------

# Key of the cache folder: the versions, this script (the flags) and the toolchain.
cache_key() {
  {
    printf '%s\n' "$@"
    cat "${BASH_SOURCE[0]}" "$TOOLCHAIN"
    $CXX_CROSS --version | head -n 1
  } | sha256sum | cut -c1-16
}

# Builds one library into PREFIX unless an earlier run did; prints one progress line.
build_library() {
  local n="$1" total="$2" src="$3" version="$4" prefix="$5" work="$6"
  local done="$prefix/.built/$src" log="$prefix/logs/$src.log" started fetched dir
  if [[ -f $done ]]; then
    printf 'windows-deps: [%d/%d] %s %s: built earlier\n' "$n" "$total" "$src" "$(cat "$done")" >&2
    return
  fi
  mkdir -p "$prefix/.built" "$prefix/logs"
  started=$SECONDS
  fetched="$(fetch_source "$src" "$version")"
  printf 'windows-deps: [%d/%d] %s %s ... ' "$n" "$total" "$src" "$fetched" >&2
  dir="$(unpack_source "$src" "$fetched" "$work")"
  # In the background, so that the build stops at its first failing command (errexit is off
  # inside a condition).
  (cd "$dir" && "build_${src//-/_}" "$prefix") >"$log" 2>&1 &
  if ! wait $!; then
    printf 'failed\n' >&2
    tail -n 20 "$log" >&2
    die "building $src $fetched failed; the whole log is $log"
  fi
  rm -rf "$dir"
  echo "$fetched" >"$done"
  printf '%d s\n' "$((SECONDS - started))" >&2
}

main() {
  local print_only=false
  [[ ${1:-} == --print-prefix ]] && print_only=true
  command -v $CXX_CROSS >/dev/null || die "$CXX_CROSS is missing: run ./dev setup"
  [[ -f /usr/$TRIPLE/include/zlib.h ]] || die "zlib for MinGW is missing: run ./dev setup (libz-mingw-w64-dev)"

  local entry src dev versions=()
  for entry in "${LIBRARIES[@]}"; do
    src="${entry%%:*}" dev="${entry#*:}"
    versions+=("$src=$(linked_version "$src" "$dev")")
  done
  local prefix
  prefix="$CACHE_ROOT/$(cache_key "${versions[@]}")"
  if $print_only || [[ -f $prefix/.complete ]]; then
    echo "$prefix"
    return
  fi

  mkdir -p "$CACHE_ROOT"
  # One build at a time per user: a second run waits and then finds the first one's result.
  exec 9>"$CACHE_ROOT/.lock"
  flock 9
  if [[ ! -f $prefix/.complete ]]; then
    command -v dpkg-source >/dev/null || die "dpkg-source is missing: apt-get install dpkg-dev"
    ensure_deb_src
    note "building the Windows libraries into $prefix"
    local work started=$SECONDS i=0
    work="$(mktemp -d "$CACHE_ROOT/work.XXXXXX")"
    trap 'rm -rf "'"$work"'"' EXIT
    for entry in "${versions[@]}"; do
      i=$((i + 1))
      build_library "$i" "${#versions[@]}" "${entry%%=*}" "${entry#*=}" "$prefix" "$work"
    done
    (cd "$prefix/.built" && for entry in "${versions[@]}"; do
      printf '%s %s\n' "${entry%%=*}" "$(cat "${entry%%=*}")"
    done) >"$prefix/versions.txt"
    touch "$prefix/.complete" # last: marks the folder complete
    note "done in $((SECONDS - started)) s"
  fi
  echo "$prefix"
}

main "$@"
