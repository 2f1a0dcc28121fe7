#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds the Windows (x86-64, MinGW-w64) libraries the build needs and
# Debian packages only for Linux: FFmpeg 5.1 (trimmed to what the player and
# its tests use), SDL2 (audio), OpenSSL 3.0 (trimmed to a TLS client) and
# GoogleTest, from Debian's own source packages, as static libraries.
#
#   scripts/win/build-deps.sh            builds what is missing, prints the prefix
#
# Results are cached outside the clone, one folder per source package and
# version (KAVRA_WIN_CACHE, default /var/cache/kavra-win when writable, else
# ${XDG_CACHE_HOME:-~/.cache}/kavra-win):
#
#   <cache>/<package>-<version>/   a finished build (marked by .complete)
#   <cache>/prefix                 the current versions merged into one prefix
#
# A package whose folder is complete is not built again. Sources come through
# apt-get source with a private APT configuration (its own sources list made
# from the system's index targets, its own lists and archives), so the
# system's APT configuration stays untouched.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
host=x86_64-w64-mingw32
jobs=${KAVRA_WIN_JOBS:-$(nproc)}
if [ "$jobs" -gt 6 ]; then jobs=6; fi

if [ -n "${KAVRA_WIN_CACHE:-}" ]; then
  cache=$KAVRA_WIN_CACHE
elif mkdir -p /var/cache/kavra-win 2>/dev/null && [ -w /var/cache/kavra-win ]; then
  cache=/var/cache/kavra-win
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/kavra-win
fi
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9   # two builds at once wait for each other instead of racing

log() { echo "build-deps: $*" >&2; }

# Source package version of the candidate of a binary package, from the
# system's package lists (no network).
source_version() {  # binary-package
  apt-cache show --no-all-versions "$1" 2>/dev/null | awk '
    /^Version:/ { v = $2 }
    /^Source:/ { if (match($0, /\(([^)]*)\)/)) s = substr($0, RSTART + 1, RLENGTH - 2) }
    END { if (s != "") print s; else print v }'
}

aptdir=""
apt_private() {
  if [ -z "$aptdir" ]; then
    aptdir=$(mktemp -d "$cache/apt.XXXXXX")
    mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial"
    local keyring=""
    if [ -r /usr/share/keyrings/debian-archive-keyring.gpg ]; then
      keyring="[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
    fi
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
      sort -u | while read -r uri release component; do
        echo "deb-src ${keyring}$uri $release $component"
      done >"$aptdir/sources.list"
    if [ ! -s "$aptdir/sources.list" ]; then
      log "no package index targets: run apt-get update first"
      exit 1
    fi
    apt-get -q -o Dir::Etc::SourceList="$aptdir/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
      -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache::Archives="$aptdir/archives" \
      -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root \
      update >&2
  fi
  apt-get -q -o Dir::Etc::SourceList="$aptdir/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
    -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache::Archives="$aptdir/archives" \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root "$@"
}
cleanup() { if [ -n "$aptdir" ]; then rm -rf "$aptdir"; fi; rm -rf "$cache"/work.*; }
trap cleanup EXIT

# Unpacks source package $1 at version $2 into a new work folder, sets src to
# it (in this shell, so that the private APT folder is made once and removed).
fetch_source() {  # source-package version
  local work
  work=$(mktemp -d "$cache/work.XXXXXX")
  pushd "$work" >/dev/null
  apt_private source --only-source "$1=$2" >&2
  popd >/dev/null
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
}

toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$here/../../cmake/toolchain-mingw64.cmake"
  -DCMAKE_BUILD_TYPE=Release)

build_ffmpeg() {  # src prefix
  local src=$1 prefix=$2
  # Decoders, parsers and encoders of the player (pirla/VideoDecoder.cpp,
  # AudioDecoder.cpp, Capture.cpp) and of its tests' stream maker and
  # capture checks (tests/pirla/TestStreams.cpp): nothing else.
  local decoders=h264,hevc,mjpeg,mpeg4,pcm_alaw,pcm_mulaw,aac,pcm_s16le,png,bmp
  local encoders=mjpeg,png,bmp,mpeg4,pcm_alaw,pcm_mulaw,aac,pcm_s16le
  local parsers=h264,hevc,mjpeg,mpeg4video,aac
  mkdir -p "$src/build-win"
  (cd "$src/build-win" && ../configure --prefix="$prefix" --enable-cross-compile \
    --cross-prefix=$host- --cc=$host-gcc-posix --cxx=$host-g++-posix --arch=x86_64 --target-os=mingw32 \
    --pkg-config=pkg-config --enable-static --disable-shared --disable-programs --disable-doc \
    --disable-network --disable-autodetect --disable-debug --enable-w32threads --enable-zlib \
    --disable-everything --disable-avdevice --disable-avformat --disable-avfilter --disable-postproc \
    --enable-swscale --enable-swresample \
    --enable-decoder=$decoders --enable-encoder=$encoders --enable-parser=$parsers \
    --extra-cflags="-I/usr/$host/include" --extra-ldflags="-L/usr/$host/lib" >&2)
  make -C "$src/build-win" -j"$jobs" >&2
  make -C "$src/build-win" install >&2
}

build_sdl2() {  # src prefix
  local src=$1 prefix=$2
  # Only audio (pirla/AudioOut.cpp) with what SDL itself needs under it; no
  # dynamic API (its table names every function, also of the parts left out,
  # and SDL can switch it off only in its header).
  sed -i 's/^#define SDL_DYNAMIC_API 1$/#define SDL_DYNAMIC_API 0/' "$src/src/dynapi/SDL_dynapi.h"
  cmake -S "$src" -B "$src/build-win" -G Ninja "${toolchain_args[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL_VIDEO=OFF -DSDL_RENDER=OFF \
    -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_POWER=OFF \
    -DSDL_LOCALE=OFF -DSDL_MISC=OFF -DSDL_FILESYSTEM=OFF -DSDL_LOADSO=ON >&2
  cmake --build "$src/build-win" --parallel "$jobs" >&2
  cmake --install "$src/build-win" >&2
}

build_openssl() {  # src prefix
  local src=$1 prefix=$2
  # The libraries of a TLS 1.2/1.3 client (tervo/src/Tls.cpp), static, for
  # Tervo.dll: no programs, tests or manuals (build_libs, install_dev); no
  # loadable engines or providers and no legacy provider; no configuration
  # file read at start; no DTLS, SRP, PSK, compression, CT, CMS, OCSP, TS or
  # CMP; none of the ciphers and digests the TLS policy
  # (proto/wire/TlsPolicy.h) leaves out. The folders compiled in (OPENSSLDIR
  # and the like: this cache) mean nothing on Windows and nothing reads them:
  # no configuration file, engine or provider is loaded, and the trusted
  # certificates come from the CA file or the Windows store
  # (tervo/src/TlsStore_win32.cpp).
  mkdir -p "$src/build-win"
  (cd "$src/build-win" && CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
    perl ../Configure mingw64 --prefix="$prefix" --libdir=lib \
    no-shared no-module no-engine no-legacy no-dso no-tests no-autoload-config no-uplink \
    no-dtls no-srp no-psk no-srtp no-sctp no-comp no-ct no-cms no-ts no-cmp no-ocsp no-nextprotoneg \
    no-ssl-trace no-weak-ssl-ciphers no-ui-console no-filenames no-ec2m no-gost no-sm2 no-sm3 no-sm4 \
    no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-des no-seed no-bf no-cast no-camellia no-aria \
    no-whirlpool no-rmd160 no-blake2 no-siphash no-siv no-ocb no-scrypt >&2)
  make -C "$src/build-win" -j"$jobs" build_libs >&2
  make -C "$src/build-win" install_dev >&2
}

build_googletest() {  # src prefix
  local src=$1 prefix=$2
  cmake -S "$src" -B "$src/build-win" -G Ninja "${toolchain_args[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON >&2
  cmake --build "$src/build-win" --parallel "$jobs" >&2
  cmake --install "$src/build-win" >&2
}

# package:binary-package-for-the-version:builder
wanted=(ffmpeg:libavcodec-dev:build_ffmpeg libsdl2:libsdl2-dev:build_sdl2 openssl:libssl-dev:build_openssl
  googletest:googletest:build_googletest)
dirs=()
for item in "${wanted[@]}"; do
  IFS=: read -r pkg bin builder <<<"$item"
  ver=$(source_version "$bin")
  if [ -z "$ver" ]; then
    log "no version of $pkg in the package lists: run apt-get update first"
    exit 1
  fi
  # The key: source version and a digest of the recipe, so a changed recipe
  # builds anew instead of using a build made another way.
  recipe=$( (declare -f "$builder"
    if declare -f "$builder" | grep -q toolchain_args; then cat "$here/../../cmake/toolchain-mingw64.cmake"; fi
  ) | sha1sum | cut -c1-8)
  dir="$cache/$pkg-${ver//:/_}-$recipe"
  dirs+=("$dir")
  # Builds of other versions or recipes are of no more use.
  for old in "$cache/$pkg"-*; do
    if [ -d "$old" ] && [ "$old" != "$dir" ]; then rm -rf "$old"; fi
  done
  if [ -e "$dir/.complete" ]; then
    log "$pkg $ver: cached in $dir"
    continue
  fi
  log "$pkg $ver: building into $dir"
  start=$(date +%s)
  rm -rf "$dir"
  fetch_source "$pkg" "$ver"
  "$builder" "$src" "$dir"
  rm -rf "$src"
  touch "$dir/.complete"
  log "$pkg $ver: built in $(($(date +%s) - start)) s"
done

# One prefix of the current versions (links, rebuilt each run: cheap).
rm -rf "$cache/prefix.new"
mkdir -p "$cache/prefix.new"
for dir in "${dirs[@]}"; do
  cp -as "$dir"/* "$cache/prefix.new/"
done
# pkg-config files name the versioned folder as their prefix; that stays right.
rm -rf "$cache/prefix"
mv "$cache/prefix.new" "$cache/prefix"
echo "$cache/prefix"
