#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes the certificates of the TLS-to-etcd tests in the folder given: those of
# tests/support/make-tls-certs.sh (ca.pem, otherca.pem, ...) and, from its test CA,
#   etcd.pem etcd.key       the members' certificate for 127.0.0.1 and localhost
#                           (server and client use: etcd's gateway connects to
#                           its own member with it)
#   client.pem client.key   a relay's client certificate
# Keys are P-256 and mode 0600. Prints nothing; exits non-zero on failure.
set -eu
sh "$(dirname "$0")/../support/make-tls-certs.sh" "$1"
cd "$1"
umask 077

leaf() {  # name extensions
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" "$2" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

leaf etcd "extendedKeyUsage=serverAuth,clientAuth
subjectAltName=IP:127.0.0.1,DNS:localhost"
leaf client "extendedKeyUsage=clientAuth"
