#!/usr/bin/env bash
# Makes, for a test build only, what its updates are checked against: a minisign key pair
# (the public key is built into the test program; the tests sign installers with the secret
# one) and a certificate authority with a certificate for 127.0.0.1 and localhost, which the
# stand-in's update server presents and the test program trusts.
#
# Usage: make-update-keys.sh OUT_DIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
rm -f update.pub update.key ca.key ca.pem server.key server.csr server.pem ca.srl
minisign -G -W -f -p update.pub -s update.key >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Orvel test update authority" \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
  -extfile <(printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n') \
  -out server.pem 2>/dev/null
rm -f server.csr ca.srl
