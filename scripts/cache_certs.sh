#!/usr/bin/env bash
# Makes the certificates that let only the server reach the cache nodes:
#   scripts/cache_certs.sh DIR
# writes into DIR (made private to the user) a throwaway authority ca.pem,
# the nodes' certificate node.pem with node-key.pem (for 127.0.0.1), and
# the server's client certificate client.pem with client-key.pem. The
# authority's key is deleted once both are signed, so no other certificate
# can ever be made for this set; a later call makes a new set.
set -euo pipefail
dir="$1"
umask 077
mkdir -p "$dir"
chmod 700 "$dir"
cnf="$dir/openssl.cnf"
cat >"$cnf" <<'CONF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = vorerero cache
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign
subjectKeyIdentifier = hash
[node]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
CONF
trap 'rm -f "$cnf" "$dir/ca-key.pem" "$dir"/*.csr' EXIT
key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 -new -config "$cnf" -extensions ca "${key[@]}" -keyout "$dir/ca-key.pem" -out "$dir/ca.pem" \
  -days 3650 -subj "/CN=vorerero cache authority" 2>/dev/null
for who in node client; do
  openssl req -new -config "$cnf" "${key[@]}" -keyout "$dir/$who-key.pem" -out "$dir/$who.csr" \
    -subj "/CN=vorerero cache $who" 2>/dev/null
  openssl x509 -req -in "$dir/$who.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca-key.pem" \
    -set_serial "0x$(openssl rand -hex 16)" -days 3650 -extfile "$cnf" -extensions "$who" \
    -out "$dir/$who.pem" 2>/dev/null
done
chmod 600 "$dir"/*.pem
