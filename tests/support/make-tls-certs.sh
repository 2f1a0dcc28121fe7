#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes the certificates the TLS tests use, in the folder given (made if
# needed), with the openssl command:
#   ca.pem                 the test CA (ca.key its key)
#   server.pem server.key  for localhost and 127.0.0.1, from the test CA
#   chain.pem              server.pem followed by ca.pem
#   othername.pem .key     for other.invalid only, from the test CA
#   expired.pem .key       for localhost and 127.0.0.1, expired in 2020, from the test CA
#   otherca.pem            another CA; foreign.pem .key for localhost and 127.0.0.1 from it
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

# leaf NAME CA SAN [STARTDATE ENDDATE]
leaf() {
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  mkdir -p "db-$1"
  : >"db-$1/index.txt"
  cat >"db-$1/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = db-$1/index.txt
new_certs_dir = db-$1
serial = db-$1/serial
rand_serial = yes
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $3
CNF
  if [ $# -ge 5 ]; then dates="-startdate $4 -enddate $5"; else dates="-days 825"; fi
  # shellcheck disable=SC2086
  openssl ca -batch -config "db-$1/ca.cnf" -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" -out "$1.pem" \
    -notext $dates 2>/dev/null
  rm -rf "$1.csr" "db-$1"
}

ca ca "Kavra test CA"
ca otherca "Kavra other test CA"
leaf server ca "DNS:localhost,IP:127.0.0.1"
leaf othername ca "DNS:other.invalid"
leaf expired ca "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20200102000000Z
leaf foreign otherca "DNS:localhost,IP:127.0.0.1"
cat server.pem ca.pem >chain.pem
chmod 600 ./*.key
chmod 644 ./*.pem
