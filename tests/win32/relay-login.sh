#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A Windows C program (under Wine) against the Linux relay server on
# loopback:
#   tests/win32/relay-login.sh [--certs] [--tls CERT KEY] [--system-ca] [--no-login] WINE64 KAVRA-RELAY PROGRAM.exe ARG...
# A relay of the test's own on a free port, with one account (demo, password
# demo) and one DVR of the test camera. In the program's arguments @PORT@
# stands for the relay's port, @DIR@ for a folder of the test's and @CERTS@
# for the folder of the test certificates.
#   --certs        makes the test certificates (tests/support/make-tls-certs.sh)
#   --tls CERT KEY the relay serves TLS only, with these files of @CERTS@;
#                  @PORT@ is its TLS port
#   --system-ca    the program's system store holds the test CA alone: Wine's
#                  ROOT store is the host's CA bundle, so the program runs in
#                  a mount namespace of the test's own with the test CA as
#                  /etc/ssl/certs (root only; exit code 77, skipped, without)
#   --no-login     after the program: the relay's counters show a connection
#                  and no login at all (with --tls: at least two failed
#                  handshakes, the first attempt and a retry)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
certs=0 tls_cert="" tls_key="" system_ca=0 no_login=0
while [ $# -gt 0 ]; do
  case $1 in
    --certs) certs=1; shift ;;
    --tls) certs=1; tls_cert=$2; tls_key=$3; shift 3 ;;
    --system-ca) certs=1; system_ca=1; shift ;;
    --no-login) no_login=1; shift ;;
    *) break ;;
  esac
done
wine64=$1 relay=$2
shift 2
run=("$wine64")
if [ "$system_ca" = 1 ]; then
  if [ "$(id -u)" != 0 ] || [ ! -d /etc/ssl/certs ] || ! command -v unshare >/dev/null; then
    echo "skipped: the system store's test takes root (a mount namespace over /etc/ssl/certs)"
    exit 77
  fi
  # shellcheck disable=SC2016
  run=(unshare --mount --propagation private sh -c 'mount --bind "$1" /etc/ssl/certs && shift && exec "$@"' sh
    "@SYSTEM_CERTS@" "$wine64")
fi
work=$(mktemp -d)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
if [ "$certs" = 1 ]; then sh "$here/../support/make-tls-certs.sh" "$work/certs"; fi
if [ "$system_ca" = 1 ]; then
  mkdir "$work/system-certs"
  cp "$work/certs/ca.pem" "$work/system-certs/ca-certificates.crt"
  run=("${run[@]//@SYSTEM_CERTS@/$work/system-certs}")
fi
status=""
if [ "$no_login" = 1 ]; then status="127.0.0.1:0"; fi
# The password "demo" (the relay's example account, relay/example.toml).
cat >"$work/relay.toml" <<CONF
[server]
listen = "127.0.0.1:0"
status_listen = "$status"
threads = 1
log_level = "warn"
$(if [ -n "$tls_cert" ]; then printf 'plain = false\n\n[tls]\nlisten = "127.0.0.1:0"\ncert = "%s"\nkey = "%s"\n' \
  "$work/certs/$tls_cert" "$work/certs/$tls_key"; fi)

[[account]]
user = "demo"
password_hash = "\$argon2id\$v=19\$m=65536,t=2,p=1\$yxuhWilLQtaZX1vn49KaDA\$u9YQ+Uwe3Al20M2kaSFIeoEqXXXL0qI9dPcNJci3oPE"
dvrs = ["*"]

[[dvr]]
id = "WIN-1"
form = "encoder"
number = 1
  [[dvr.channel]]
  number = 1
  caption = "Test camera"
    [dvr.channel.main]
    kind = "test"
    width = 352
    height = 288
    fps = 25
    label = "WIN-1/1"
    [dvr.channel.sub]
    kind = "test"
    width = 352
    height = 288
    fps = 25
    label = "WIN-1/1 sub"
CONF
# The port file's lines: plain port, status port, web view port, TLS port.
"$relay" --config "$work/relay.toml" --port-file "$work/ports" >"$work/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 1 200); do
  if [ -s "$work/ports" ]; then break; fi
  if ! kill -0 "$relay_pid" 2>/dev/null; then cat "$work/relay.log" >&2; exit 1; fi
  sleep 0.1
done
if [ ! -s "$work/ports" ]; then echo "the relay did not start listening" >&2; exit 1; fi
mapfile -t ports <"$work/ports"
port=${ports[0]}
if [ -n "$tls_cert" ]; then port=${ports[3]}; fi
args=()
for arg in "$@"; do
  arg=${arg//@PORT@/$port}
  arg=${arg//@CERTS@/$work/certs}
  args+=("${arg//@DIR@/$work}")
done
if ! "${run[@]}" "${args[@]}"; then
  echo "--- relay log" >&2
  cat "$work/relay.log" >&2
  exit 1
fi
if [ "$no_login" = 1 ]; then
  metrics=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' \
    "http://127.0.0.1:${ports[1]}/metrics")
  value() { awk -v name="$1" '$1 == name { print $2 }' <<<"$metrics"; }
  logins=$(awk '$1 ~ /^kavra_relay_logins_total/ { n += $2 } END { print n + 0 }' <<<"$metrics")
  accepted=$(value kavra_relay_sessions_accepted_total)
  failed=$(value kavra_relay_tls_handshake_failures_total)
  echo "relay: ${accepted:-?} connections, $logins logins, ${failed:-?} failed TLS handshakes"
  if [ "$logins" != 0 ] || [ "${accepted:-0}" -lt 1 ]; then
    echo "the relay saw a login, or no connection" >&2; exit 1
  fi
  if [ -n "$tls_cert" ] && [ "${failed:-0}" -lt 2 ]; then
    echo "the relay saw fewer than two failed TLS handshakes" >&2; exit 1
  fi
fi
