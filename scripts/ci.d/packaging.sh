#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The SDK as an application developer gets it (README.md, "Install and
# packages"):
#
#   1. cmake --install into a temporary prefix; the layout, SONAME and RUNPATH
#   2. consumers against that prefix: the CMake project of tests/consumer
#      (find_package(KavraSdk 1.0), and 2.0 refused) and a plain
#      cc $(pkg-config ...) build, run; with the relay server and the guide's
#      example in the tree, the example runs against a relay on loopback
#   3. ABI: abidiff of the header's types against abi/KavraSdk.abi
#   4. the Python package: its tests and example, installed with pip into a
#      virtual environment as python/README.md says
#   5. the Debian packages (debhelper): built, lintian (no errors), installable
#      from this machine's archive (apt-get --simulate), installed into a
#      temporary root with dpkg, their contents and metadata checked, and the
#      consumers built and run against that root, the Python tests against
#      the installed python3-kavrasdk
#
# It packages build/test when scripts/test.sh made it, else builds
# build/packaging once (RelWithDebInfo, no tests). KAVRA_JOBS sets the build's
# parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
scripts/setup.sh
jobs=${KAVRA_JOBS:-$(nproc)}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=lib/$multiarch

if [ -f build/test/CMakeCache.txt ]; then
  build=$root/build/test
else
  build=$root/build/packaging
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRA_BUILD_TESTS=OFF >/dev/null
fi
echo "== packaging: build folder $build"
cmake --build "$build" --parallel "$jobs" >/dev/null

work=$(mktemp -d)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "packaging: $*" >&2; exit 1; }
# expect_file PATH...: each exists (a symbolic link counts)
expect_file() { local f; for f in "$@"; do [ -e "$f" ] || [ -L "$f" ] || fail "missing $f"; done; }
# dyn FILE TAG: the value of one dynamic-section entry (SONAME, RUNPATH)
dyn() { readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p"; }

has_relay=no
if [ -x "$build/relay/kavra-relay" ]; then has_relay=yes; fi
guide=""
if [ -f tools/examples/guide_example.c ]; then guide=$root/tools/examples/guide_example.c; fi

# The relay server with the example configuration (accounts, test cameras) on
# a free loopback port; sets relay_port.
start_relay() {
  "$build/relay/kavra-relay" --config relay/example.toml --listen 127.0.0.1:0 --status-listen off \
    --port-file "$work/relay.port" >"$work/relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 1 100); do
    relay_port=$(head -n 1 "$work/relay.port" 2>/dev/null || true)
    if [ -n "$relay_port" ]; then return 0; fi
    kill -0 "$relay_pid" 2>/dev/null || { cat "$work/relay.log"; fail "the relay server did not start"; }
    sleep 0.1
  done
  cat "$work/relay.log"
  fail "the relay server wrote no port"
}

# consumers LABEL PREFIX RUNENV...: builds tests/consumer against PREFIX both
# ways and runs the programs (with RUNENV, e.g. LD_LIBRARY_PATH=...); the
# guide's example logs in to the relay when both are there.
consumers() {
  local label=$1 prefix=$2
  shift 2
  local out=$work/consumer-$label
  mkdir -p "$out"
  echo "== packaging: consumers against $label"
  local guide_opt=()
  if [ -n "$guide" ]; then guide_opt=(-DKAVRA_GUIDE_EXAMPLE="$guide"); fi
  cmake -S tests/consumer/cmake -B "$out/cmake" -DCMAKE_PREFIX_PATH="$prefix" "${guide_opt[@]}" \
    >"$out/cmake.log" 2>&1 || { cat "$out/cmake.log"; fail "$label: the CMake consumer does not configure"; }
  cmake --build "$out/cmake" >>"$out/cmake.log" 2>&1 || { cat "$out/cmake.log"; fail "$label: the CMake consumer does not build"; }
  if cmake -S tests/consumer/cmake -B "$out/cmake2" -DCMAKE_PREFIX_PATH="$prefix" -DKAVRA_REQUIRED_VERSION=2.0 \
      >"$out/cmake2.log" 2>&1; then
    fail "$label: find_package(KavraSdk 2.0) accepted version 1"
  fi
  grep -q "KavraSdkConfig.cmake, version: $version" "$out/cmake2.log" ||
    { cat "$out/cmake2.log"; fail "$label: find_package(KavraSdk 2.0) failed for another reason"; }

  local pc_dir=$prefix/$libdir/pkgconfig
  local cflags libs
  cflags=$(PKG_CONFIG_PATH=$pc_dir PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_SYSROOT_DIR=${PC_SYSROOT:-} \
    pkg-config --cflags kavrasdk)
  libs=$(PKG_CONFIG_PATH=$pc_dir PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 PKG_CONFIG_SYSROOT_DIR=${PC_SYSROOT:-} \
    pkg-config --libs kavrasdk)
  [ "$(PKG_CONFIG_PATH=$pc_dir pkg-config --modversion kavrasdk)" = "$version" ] || fail "$label: kavrasdk.pc's version"
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Wextra -Werror tests/consumer/smoke.c $cflags $libs -o "$out/smoke_pc"
  if [ -n "$guide" ]; then
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Werror "$guide" $cflags $libs -o "$out/guide_pc"
  fi
  # The GTK 3 example as its header comment builds it (tests/e2e runs it under Xvfb).
  if [ -f tools/examples/gtk_wall.c ] && pkg-config --exists gtk+-3.0; then
    # shellcheck disable=SC2046,SC2086
    cc -std=c11 -Wall -Wextra -Werror tools/examples/gtk_wall.c $(pkg-config --cflags --libs gtk+-3.0) $cflags $libs \
      -o "$out/gtk_wall" || fail "$label: tools/examples/gtk_wall.c does not build with pkg-config"
  fi

  local prog
  for prog in "$out/cmake/consumer_smoke_c" "$out/cmake/consumer_smoke_cpp" "$out/smoke_pc"; do
    env "$@" "$prog" >"$out/run.log" 2>&1 || { cat "$out/run.log"; fail "$label: $prog failed"; }
    tail -n 1 "$out/run.log"
  done
  if [ -n "$guide" ] && [ "$has_relay" = yes ]; then
    for prog in "$out/cmake/guide_example" "$out/guide_pc"; do
      (cd "$out" && env "$@" "$prog" 127.0.0.1 "$relay_port" demo demo 0 "$out/picture.png") >"$out/guide.log" 2>&1 ||
        { cat "$out/guide.log"; fail "$label: $prog against the relay failed"; }
      [ -s "$out/picture.png" ] || fail "$label: $prog wrote no picture"
      grep -E "frames in|picture written" "$out/guide.log" | tr '\n' ' '
      echo
      rm -f "$out/picture.png"
    done
  fi
}

version=$(sed -n 's/^project(KavraSdk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
deb_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "$deb_version" = "$version" ] || [ "${deb_version%-*}" = "$version" ] ||
  fail "debian/changelog has $deb_version, CMakeLists.txt $version"
major=${version%%.*}

if [ "$has_relay" = yes ]; then start_relay; fi

# 1. The installed tree.
echo "== packaging: cmake --install into a temporary prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
expect_file "$prefix/include/KavraSdk.h" "$prefix/$libdir/libKavraSdk.so" "$prefix/$libdir/libKavraSdk.so.$major" \
  "$prefix/$libdir/libKavraSdk.so.$version" "$prefix/$libdir/kavrasdk/libTervo.so" "$prefix/$libdir/kavrasdk/libPirla.so" \
  "$prefix/$libdir/cmake/KavraSdk/KavraSdkConfig.cmake" "$prefix/$libdir/cmake/KavraSdk/KavraSdkConfigVersion.cmake" \
  "$prefix/$libdir/pkgconfig/kavrasdk.pc" "$prefix/bin/kavra-responder" "$prefix/bin/kavra-view" \
  "$prefix/share/doc/kavrasdk/api-guide.md" \
  "$prefix/share/doc/kavrasdk/reference/index.md"
[ "$(dyn "$prefix/$libdir/libKavraSdk.so.$version" SONAME)" = "libKavraSdk.so.$major" ] || fail "SONAME of libKavraSdk"
[ "$(dyn "$prefix/$libdir/libKavraSdk.so.$version" RUNPATH)" = '$ORIGIN/kavrasdk' ] || fail "RUNPATH of libKavraSdk"
[ "$(dyn "$prefix/bin/kavra-view" RUNPATH)" = "\$ORIGIN/../$libdir" ] || fail "RUNPATH of kavra-view"
# The viewer runs from the installed tree without help (its usage, exit status 2).
status=0
"$prefix/bin/kavra-view" >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "the installed kavra-view does not start (status $status)"
# The transport and the player stay out of the library folder itself.
[ -z "$(find "$prefix/$libdir" -maxdepth 1 -name 'libTervo*' -o -maxdepth 1 -name 'libPirla*')" ] ||
  fail "libTervo or libPirla in $libdir"
grep -qx "prefix=$prefix" "$prefix/$libdir/pkgconfig/kavrasdk.pc" || fail "kavrasdk.pc does not name the prefix"
if [ "$has_relay" = yes ]; then
  unit=$prefix/lib/systemd/system/kavra-relay.service
  expect_file "$prefix/bin/kavra-relay" "$unit" "$prefix/etc/kavra-relay/relay.toml" "$prefix/lib/sysusers.d/kavra-relay.conf"
  grep -q "^ExecStart=$prefix/bin/kavra-relay --config $prefix/etc/kavra-relay/relay.toml" "$unit" ||
    fail "the unit does not name the installed relay and its configuration"
  [ "$(stat -c %a "$prefix/etc/kavra-relay/relay.toml")" = 640 ] || fail "relay.toml is readable by others"
  # What the installed relay says of itself names installed paths: its usage,
  # the unit's comment, the quick start of its manual.
  "$prefix/bin/kavra-relay" --help | grep -q "/etc/kavra-relay/relay.toml" ||
    fail "kavra-relay's usage does not name the installed configuration"
  grep -q "^#   $prefix/bin/kavra-relay check $prefix/etc/kavra-relay/relay.toml$" "$unit" ||
    fail "the unit's comment does not name the installed relay and configuration"
  ! grep -n "^#.*\(relay/example\.toml\|build/\|useradd\)" "$unit" || fail "the unit's comment describes the source tree"
  grep -q "^Documentation=file://$prefix/share/doc/kavra-relay/relay.md$" "$unit" || fail "the unit's Documentation"
  expect_file "$prefix/share/doc/kavra-relay/relay.md" "$prefix/share/doc/kavra-relay/examples/relay.toml"
  quick=$(sed -n '/^## Quick start/,/^From a source tree/p' "$prefix/share/doc/kavra-relay/relay.md")
  for text in "systemctl enable --now kavra-relay" "/etc/kavra-relay/relay.toml" "/srv/kavra-relay/media"; do
    grep -qF "$text" <<<"$quick" || fail "relay.md's quick start does not begin with the installed system ($text)"
  done
  "$prefix/bin/kavra-relay" check "$prefix/share/doc/kavra-relay/examples/relay.toml" >/dev/null ||
    fail "the installed example configuration does not pass its check"
fi
echo "layout, SONAME libKavraSdk.so.$major, RUNPATH \$ORIGIN/kavrasdk: as documented"
consumers prefix "$prefix" LD_LIBRARY_PATH="$prefix/$libdir"

# 2. ABI: every export named by the probe, and the probe's types as in the baseline.
echo "== packaging: ABI"
exports=$(nm -D --defined-only "$build/dll/netsdk/libKavraSdk.so.$version" | awk '$2 == "T" {print $3}' | sort)
probed=$(sed -n 's/^KAVRA_ABI_FUNCTION(\(KAVRA_[A-Za-z]*\));$/\1/p' tests/consumer/abi_probe.c | sort)
[ "$exports" = "$probed" ] || { diff <(echo "$exports") <(echo "$probed") || true; fail "tests/consumer/abi_probe.c does not name every export"; }
cc -std=c11 -g -O0 -shared -fPIC -fvisibility=hidden -Iinclude tests/consumer/abi_probe.c -o "$work/probe.so"
abidiff abi/KavraSdk.abi "$work/probe.so" >"$work/abidiff.txt" ||
  { cat "$work/abidiff.txt"; fail "the public ABI differs from abi/KavraSdk.abi (see dll/netsdk/README.md, \"Adding an export\")"; }
echo "abidiff: no change against abi/KavraSdk.abi ($(echo "$exports" | wc -l) functions)"

# 3. The Python package, installed as python/README.md says for a machine
# without the Debian package: a virtual environment that sees the system's
# setuptools and wheel, pip taking nothing from an index.
echo "== packaging: Python package in a virtual environment"
# From a copy: setuptools builds in the source folder.
cp -r python "$work/python-src"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps --no-index \
  "$work/python-src" >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install of python/ into a venv failed"; }
# python_tests LABEL PYTHON ENV...: the package's tests and its example with
# that interpreter, the library named by ENV (KAVRASDK_LIBRARY=...).
python_tests() {
  local label=$1 python=$2
  shift 2
  local py_env=("$@")
  if [ "$has_relay" = yes ]; then py_env+=(KAVRA_TEST_RELAY="127.0.0.1:$relay_port"); fi
  (cd "$work" && env "${py_env[@]}" "$python" -m pytest -q -p no:cacheprovider "$root/python/tests") ||
    fail "$label: the Python package's tests failed"
  if [ "$has_relay" = yes ]; then
    rm -rf "$work/snapshots"; mkdir -p "$work/snapshots"
    env "${py_env[@]}" "$python" python/examples/snapshots.py --host 127.0.0.1 --port "$relay_port" \
      --user demo --password demo --out "$work/snapshots" || fail "$label: the Python example failed"
    [ -n "$(find "$work/snapshots" -name '*.png' -size +0)" ] || fail "$label: the Python example wrote no snapshot"
  fi
}
# The venv's package, not the tree's (the tests run from $work).
"$work/venv/bin/python" -c 'import kavrasdk, sys; sys.exit(not kavrasdk.__file__.startswith(sys.prefix))' ||
  fail "the venv does not import its own kavrasdk"
python_tests venv "$work/venv/bin/python" KAVRASDK_LIBRARY="$prefix/$libdir/libKavraSdk.so.$major"

# 4. Debian packages.
echo "== packaging: Debian packages"
debs=$work/debs
mkdir -p "$debs/src"
cp -r debian "$debs/src/"
profiles=""
if [ "$has_relay" = no ]; then profiles=norelay; fi
(cd "$debs/src" && KAVRA_SOURCE=$root KAVRA_BUILD=$build KAVRA_JOBS=$jobs DEB_BUILD_PROFILES=$profiles \
  dpkg-buildpackage -b -us -uc -d -nc ${profiles:+-P$profiles}) >"$work/deb.log" 2>&1 ||
  { tail -n 60 "$work/deb.log"; fail "dpkg-buildpackage failed"; }
mkdir -p build/packages
rm -rf build/packages; mkdir -p build/packages
cp "$debs"/*.deb build/packages/
ls build/packages
lintian --fail-on error --tag-display-limit 0 "$debs"/*.changes ||
  fail "lintian reports errors"
apt-get install --simulate -qq "$root"/build/packages/*.deb >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "the packages cannot be installed from this machine's archive"; }

deb() { ls "$debs"/"$1"_*.deb; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
field libkavrasdk1 Depends | grep -q 'libc6 (>=' || fail "libkavrasdk1: Depends not from dpkg-shlibdeps"
field libkavrasdk1 Depends | grep -q 'libavcodec' || fail "libkavrasdk1: the player's libraries are not in Depends"
field libkavrasdk-dev Depends | grep -q "libkavrasdk1 (= $deb_version)" || fail "libkavrasdk-dev: Depends on libkavrasdk1"
field kavra-tools Depends | grep -q 'libkavrasdk1 (>=' || fail "kavra-tools: Depends on libkavrasdk1"
field python3-kavrasdk Depends | grep -q "libkavrasdk1 (>= $deb_version)" || fail "python3-kavrasdk: Depends on libkavrasdk1"
field python3-kavrasdk Depends | grep -q 'python3' || fail "python3-kavrasdk: Depends not from dh_python3"
dpkg-deb --ctrl-tarfile "$(deb libkavrasdk1)" | tar -xO ./symbols | grep -q "^libKavraSdk.so.$major libkavrasdk1" ||
  fail "libkavrasdk1 has no symbols file"

sysroot=$work/root
mkdir -p "$sysroot/var/lib/dpkg/info" "$sysroot/var/lib/dpkg/updates" "$sysroot/var/lib/dpkg/triggers"
touch "$sysroot/var/lib/dpkg/status" "$sysroot/var/lib/dpkg/available"
# The system's own libraries (libc6 ...) are not in the empty root, hence
# --force-depends; the maintainer scripts run with DPKG_ROOT set.
# Debian 12's py3compile (python3-kavrasdk's postinst) knows no DPKG_ROOT: a
# stand-in first in PATH compiles the package's files under the root instead.
mkdir -p "$work/shim"
cat >"$work/shim/py3compile" <<'SHIM'
#!/bin/sh
[ "$1" = -p ] && [ -n "$DPKG_ROOT" ] || exit 1
dpkg-query --admindir="$DPKG_ROOT/var/lib/dpkg" -L "$2" | grep '\.py$' | sed "s|^|$DPKG_ROOT|" |
  xargs -r /usr/bin/python3 -m py_compile && touch "$DPKG_ROOT/py3compile-$2"
SHIM
chmod +x "$work/shim/py3compile"
PATH=$work/shim:$PATH dpkg --root="$sysroot" --force-script-chrootless --force-depends --log=/dev/null -i "$debs"/*.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg could not install the packages into a temporary root"; }
for p in libkavrasdk1 libkavrasdk-dev kavrasdk-doc kavra-tools python3-kavrasdk; do
  dpkg-query --admindir="$sysroot/var/lib/dpkg" -W -f='${Status}\n' "$p" | grep -q "install ok installed" ||
    fail "$p is not installed in the temporary root"
done
u=$sysroot/usr
expect_file "$u/include/KavraSdk.h" "$u/$libdir/libKavraSdk.so" "$u/$libdir/libKavraSdk.so.$major" \
  "$u/$libdir/kavrasdk/libTervo.so" "$u/$libdir/kavrasdk/libPirla.so" "$u/$libdir/cmake/KavraSdk/KavraSdkConfig.cmake" \
  "$u/$libdir/pkgconfig/kavrasdk.pc" "$u/share/doc/kavrasdk/reference/index.md" "$u/bin/kavra-responder" \
  "$u/bin/kavra-view" "$u/share/doc/kavrasdk/examples/guide_example.c" \
  "$u/share/doc/libkavrasdk1/copyright" "$u/lib/python3/dist-packages/kavrasdk/sdk.py" \
  "$u/share/doc/python3-kavrasdk/README.md" "$u/share/doc/python3-kavrasdk/examples/snapshots.py"
grep -qx "prefix=/usr" "$u/$libdir/pkgconfig/kavrasdk.pc" || fail "the packaged kavrasdk.pc does not name /usr"
if [ "$has_relay" = yes ]; then
  expect_file "$u/bin/kavra-relay" "$sysroot/lib/systemd/system/kavra-relay.service" "$sysroot/etc/kavra-relay/relay.toml"
  grep -q "^ExecStart=/usr/bin/kavra-relay --config /etc/kavra-relay/relay.toml" "$sysroot/lib/systemd/system/kavra-relay.service" ||
    fail "the packaged unit does not name /usr/bin/kavra-relay"
  [ "$(stat -c %a "$sysroot/etc/kavra-relay/relay.toml")" = 640 ] || fail "the packaged relay.toml is readable by others"
  grep -q "^kavra-relay:x:[0-9]*:[0-9]*:.*:/usr/sbin/nologin$" "$sysroot/etc/passwd" ||
    fail "the postinst made no kavra-relay system user without a shell"
  [ ! -e "$sysroot/etc/systemd/system/multi-user.target.wants/kavra-relay.service" ] || fail "the relay was enabled"
fi
[ -e "$sysroot/py3compile-python3-kavrasdk" ] || fail "python3-kavrasdk's postinst did not byte-compile it"
echo "packages installed into a temporary root: contents, Depends, symbols as expected"
PC_SYSROOT=$sysroot consumers "packages" "$u" LD_LIBRARY_PATH="$u/$libdir"
# python3-kavrasdk as installed (the module from the root's dist-packages, the
# library as libkavrasdk1 installed it).
echo "== packaging: python3-kavrasdk"
python_tests python3-kavrasdk /usr/bin/python3 PYTHONPATH="$u/lib/python3/dist-packages" \
  KAVRASDK_LIBRARY="$u/$libdir/libKavraSdk.so.$major"

echo "packaging: all checks passed"
