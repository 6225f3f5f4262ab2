#!/usr/bin/env bash
# Per-run test certificate authority: a root, an intermediate and leaves, made
# fresh with openssl in a folder the caller owns. No key is ever committed.
#
#   test-ca.sh init DIR
#       root.pem/.key, intermediate.pem/.key, and the "localhost" leaf
#       (DNS localhost, IP 127.0.0.1 and ::1) as localhost.pem/.key;
#       localhost-chain.pem = leaf + intermediate (what a server presents);
#       ca.pem = the root (what a client trusts). Does nothing if DIR/ca.pem exists.
#   test-ca.sh leaf DIR NAME [options] [SAN ...]
#       Another leaf signed by DIR's intermediate: NAME.pem, NAME.key, NAME-chain.pem.
#       SAN: DNS:host or IP:addr (default: DNS:localhost IP:127.0.0.1 IP:::1).
#       --cn TEXT            subject common name (default NAME)
#       --client             extendedKeyUsage clientAuth instead of serverAuth
#       --start YYYYMMDDHHMMSSZ, --end YYYYMMDDHHMMSSZ
#                            validity (default: one hour ago to 30 days on);
#                            an end in the past gives an expired leaf
#       --issuer root        sign with the root instead of the intermediate
#       --self               self-signed leaf (not under this CA)
#       --rsa                RSA 2048 key instead of ECDSA P-256
#
# Exit status is non-zero, with a message on stderr, when openssl fails.
set -euo pipefail

die() { echo "test-ca.sh: $*" >&2; exit 2; }
command -v openssl >/dev/null 2>&1 || die "openssl is not installed"

utc() { date -u -d "$1" +%Y%m%d%H%M%SZ; }

newkey() { # newkey FILE rsa|ec
  if [ "$2" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"
  fi
  chmod 600 "$1"
}

# A minimal "openssl ca" set-up inside DIR, so every certificate gets explicit
# start and end dates (expired or not-yet-valid leaves for later tests).
ca_conf() { # ca_conf DIR
  local d=$1
  mkdir -p "$d/.db"
  [ -f "$d/.db/index.txt" ] || : > "$d/.db/index.txt"
  [ -f "$d/.db/serial" ] || openssl rand -hex 16 > "$d/.db/serial"
  cat > "$d/.db/ca.cnf" <<EOF
[ ca ]
default_ca = testca
[ testca ]
database = $d/.db/index.txt
serial = $d/.db/serial
new_certs_dir = $d/.db
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
email_in_dn = no
[ anything ]
commonName = supplied
organizationName = optional
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
EOF
}

sign() { # sign DIR CSR OUT ISSUER_CERT ISSUER_KEY EXTFILE START END [selfsign]
  local d=$1 csr=$2 out=$3 icert=$4 ikey=$5 ext=$6 start=$7 end=$8 self=${9:-}
  local args=(ca -batch -notext -config "$d/.db/ca.cnf" -in "$csr" -out "$out"
              -keyfile "$ikey" -extfile "$ext" -extensions ext
              -startdate "$start" -enddate "$end")
  if [ -n "$self" ]; then args+=(-selfsign); else args+=(-cert "$icert"); fi
  openssl "${args[@]}" 2>"$d/.db/last-error" || { cat "$d/.db/last-error" >&2; die "signing $out failed"; }
}

make_leaf() { # make_leaf DIR NAME CN KIND START END ISSUER KEYTYPE SAN...
  local d=$1 name=$2 cn=$3 kind=$4 start=$5 end=$6 issuer=$7 ktype=$8
  shift 8
  local san
  san=$(IFS=,; echo "$*")
  local eku=serverAuth ku=digitalSignature
  [ "$kind" = client ] && eku=clientAuth
  [ "$ktype" = rsa ] && ku="digitalSignature,keyEncipherment"
  local tmp="$d/.db/$name"
  newkey "$d/$name.key" "$ktype"
  openssl req -new -key "$d/$name.key" -subj "/CN=$cn" -out "$tmp.csr"
  cat > "$tmp.ext" <<EOF
[ ext ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,$ku
extendedKeyUsage = $eku
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $san
EOF
  case "$issuer" in
    intermediate) sign "$d" "$tmp.csr" "$d/$name.pem" "$d/intermediate.pem" "$d/intermediate.key" "$tmp.ext" "$start" "$end"
                  cat "$d/$name.pem" "$d/intermediate.pem" > "$d/$name-chain.pem" ;;
    root)         sign "$d" "$tmp.csr" "$d/$name.pem" "$d/root.pem" "$d/root.key" "$tmp.ext" "$start" "$end"
                  cp "$d/$name.pem" "$d/$name-chain.pem" ;;
    self)         sed -i 's/^authorityKeyIdentifier.*$//' "$tmp.ext"
                  sign "$d" "$tmp.csr" "$d/$name.pem" "" "$d/$name.key" "$tmp.ext" "$start" "$end" self
                  cp "$d/$name.pem" "$d/$name-chain.pem" ;;
  esac
}

cmd_init() {
  local d=$1
  mkdir -p "$d"
  d=$(cd "$d" && pwd)
  [ -f "$d/ca.pem" ] && return 0
  ca_conf "$d"
  local start end
  start=$(utc "1 hour ago"); end=$(utc "60 days")

  newkey "$d/root.key" ec
  openssl req -new -key "$d/root.key" -subj "/O=Velmar tests/CN=Velmar Test Root $$" -out "$d/.db/root.csr"
  cat > "$d/.db/root.ext" <<EOF
[ ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
EOF
  sign "$d" "$d/.db/root.csr" "$d/root.pem" "" "$d/root.key" "$d/.db/root.ext" "$start" "$end" self

  newkey "$d/intermediate.key" ec
  openssl req -new -key "$d/intermediate.key" -subj "/O=Velmar tests/CN=Velmar Test Intermediate $$" -out "$d/.db/intermediate.csr"
  cat > "$d/.db/intermediate.ext" <<EOF
[ ext ]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
  sign "$d" "$d/.db/intermediate.csr" "$d/intermediate.pem" "$d/root.pem" "$d/root.key" "$d/.db/intermediate.ext" "$start" "$end"

  make_leaf "$d" localhost localhost server "$start" "$(utc "30 days")" intermediate ec \
    DNS:localhost IP:127.0.0.1 IP:::1
  # Written last: its presence means the set is complete.
  cp "$d/root.pem" "$d/ca.pem"
}

cmd_leaf() {
  local d=$1 name=$2
  shift 2
  [ -f "$d/ca.pem" ] || die "$d holds no test CA (run: test-ca.sh init $d)"
  d=$(cd "$d" && pwd)
  [[ "$name" =~ ^[A-Za-z0-9._-]+$ ]] || die "leaf name must be letters, digits, '.', '_' or '-'"
  local cn=$name kind=server start end issuer=intermediate ktype=ec sans=()
  start=$(utc "1 hour ago"); end=$(utc "30 days")
  while [ $# -gt 0 ]; do
    case "$1" in
      --cn) cn=$2; shift 2 ;;
      --client) kind=client; shift ;;
      --start) start=$2; shift 2 ;;
      --end) end=$2; shift 2 ;;
      --issuer) [ "$2" = root ] || die "--issuer takes only 'root'"; issuer=root; shift 2 ;;
      --self) issuer=self; shift ;;
      --rsa) ktype=rsa; shift ;;
      DNS:*|IP:*) sans+=("$1"); shift ;;
      *) die "unknown argument '$1'" ;;
    esac
  done
  [ ${#sans[@]} -gt 0 ] || sans=(DNS:localhost IP:127.0.0.1 IP:::1)
  ca_conf "$d"
  make_leaf "$d" "$name" "$cn" "$kind" "$start" "$end" "$issuer" "$ktype" "${sans[@]}"
}

case "${1:-}" in
  init) [ $# -eq 2 ] || die "usage: test-ca.sh init DIR"; cmd_init "$2" ;;
  leaf) [ $# -ge 3 ] || die "usage: test-ca.sh leaf DIR NAME [options] [SAN ...]"; cmd_leaf "${@:2}" ;;
  *) die "usage: test-ca.sh init DIR | leaf DIR NAME [options] [SAN ...]" ;;
esac
