#!/bin/sh
# Makes the TLS material of the tests in the folder given: a test CA, a server
# certificate it signed for localhost and 127.0.0.1, one it signed for another name only,
# and one for localhost signed by a second CA that no test trusts.
#   ca.pem                         the CA the tests trust
#   server.pem / server.key        localhost, 127.0.0.1
#   wrong_name.pem / .key          wrong.example only
#   unknown_ca.pem / .key          localhost, 127.0.0.1, signed by other_ca
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"

make_ca() {
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$1.key" -out "$1.pem" -days 3 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_server() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$1.key" -out "$1.csr" -subj "/CN=kestrova test server" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "Kestrova Test CA"
make_ca other_ca "Kestrova Untrusted CA"
make_server server ca "DNS:localhost,IP:127.0.0.1"
make_server wrong_name ca "DNS:wrong.example"
make_server unknown_ca other_ca "DNS:localhost,IP:127.0.0.1"
