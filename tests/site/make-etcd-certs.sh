#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes the certificates of the TLS-to-etcd tests in the folder given (made if
# needed), with the openssl command:
#   ca.pem                  the test CA
#   etcd.pem etcd.key       the members' certificate for 127.0.0.1 and localhost
#                           (server and client use: etcd's gateway connects to
#                           its own member with it)
#   client.pem client.key   a relay's client certificate, from the test CA
#   otherca.pem             another CA (that signed neither)
# Keys are P-256 and mode 0600. Prints nothing; exits non-zero on failure.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
umask 077

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() {  # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem" 2>/dev/null
}

leaf() {  # name extensions
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" "$2" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "Kavra etcd test CA"
ca otherca "Another CA"
leaf etcd "extendedKeyUsage=serverAuth,clientAuth
subjectAltName=IP:127.0.0.1,DNS:localhost"
leaf client "extendedKeyUsage=clientAuth"
