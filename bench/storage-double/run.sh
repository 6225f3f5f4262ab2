#!/usr/bin/env bash
# Throughput of the storage double against a bare Node TLS sink, in the same run.
#   bench/storage-double/run.sh [SECONDS]
# Needs wrk and h2load (scripts/setup.sh installs them). Not run by CI.
# BENCH_TMP=/dev/shm keeps the state (and the stored bodies) in memory.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
SECS=${1:-10}
WORK=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
trap 'exec 3>&- 4>&- 2>/dev/null; sleep 0.5; rm -rf "$WORK"' EXIT

coproc DOUBLE { node "$ROOT/testing/storage-double/main.js" --state-dir "$WORK/state" --workers 4; }
exec 3>&"${DOUBLE[1]}"
read -r INFO <&"${DOUBLE[0]}"
j() { python3 -c "import json,sys; print(json.loads(sys.argv[1])$2)" "$1"; }
CTL=$(j "$INFO" "['control']"); STORE=$(j "$INFO" "['store']"); SVC=$(j "$INFO" "['service']"); PID=$(j "$INFO" "['pid']")
ctl() { curl -sf -X "$1" -H 'content-type: application/json' ${3:+-d "$3"} "http://127.0.0.1:$CTL$2"; }
ctl PUT /profiles/default '{"verifyOnCommit": false}' >/dev/null

coproc SINK { node "$HERE/sink.js" "$WORK/state/ca" 4; }
exec 4>&"${SINK[1]}"
read -r SINKPORT <&"${SINK[0]}"

rate() { # rate OUTPUT BYTES -> MB/s from wrk's Requests/sec
  python3 -c "import re,sys; r=float(re.search(r'Requests/sec:\s+([0-9.]+)', sys.argv[1]).group(1)); print(f'{r*int(sys.argv[2])/1e6:.0f}')" "$1" "$2"
}
echo "storage double vs bare TLS sink: 8 keep-alive TLS connections, 4 workers each, ${SECS}s per run"
for size in 4194304 1048576; do
  URL=$(ctl POST /urls '{"method":"PUT","key":"bench/put"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')
  D=$(BODY_BYTES=$size wrk -t4 -c8 -d"${SECS}s" -s "$HERE/put.lua" "$URL")
  S=$(BODY_BYTES=$size wrk -t4 -c8 -d"${SECS}s" -s "$HERE/put.lua" "https://127.0.0.1:$SINKPORT/sink")
  dm=$(rate "$D" $size); sm=$(rate "$S" $size)
  echo "PUT $((size / 1048576)) MiB: double ${dm} MB/s, sink ${sm} MB/s, ratio $(python3 -c "print(f'{$dm/$sm:.2f}')")"
done
GETURL=$(ctl POST /urls '{"method":"GET","key":"bench/put"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')
G=$(wrk -t4 -c8 -d"${SECS}s" "$GETURL")
echo "GET 1 MiB object: $(rate "$G" 1048576) MB/s"

# Object starts over h2: 200 probes per call, both codecs.
SESS=$(ctl POST /sessions '{"type":1,"storageId":7,"csetId":12}')
SID=$(j "$SESS" "['id']"); TOK=$(j "$SESS" "['accessToken']")
for codec in msgpack json; do
  curl -sf --cacert "$WORK/state/ca/ca.pem" -X POST "https://127.0.0.1:$SVC/control/v1/storages/7/csets/12/snapshots" \
    -H "content-type: application/$codec" -H "accept: application/$codec" -H "x-kzt-accesstoken-jwt: $TOK" -H "x-kzt-sessionid: $SID" \
    --data-binary @<(node -e "
      const c='$codec'; const v={storage_id:7,cset_id:12};
      process.stdout.write(c==='json'?JSON.stringify(v):Buffer.from(require('$ROOT/testing/storage-double/node_modules/@msgpack/msgpack').encode(v)));") >/dev/null
  node -e "
    const crypto=require('crypto'); const c='$codec';
    const probes=[...Array(200)].map((_,i)=>({compressionAlgo:'ZStd',checksum:crypto.randomBytes(32),offset:i*1048576,size:1048576}));
    const v={cacheSync:false,cacheBagSupport:true,startObjs:[{applianceID:0,first:true,path:'/bench/file',probeAttrs:[],probeChunks:probes,probeComponents:null,syncMethod:'File1M'}]};
    const j=(x)=>Buffer.isBuffer(x)?'['+[...x].join(',')+']':Array.isArray(x)?'['+x.map(j).join(',')+']':x&&typeof x==='object'?'{'+Object.entries(x).map(([k,y])=>JSON.stringify(k)+':'+j(y)).join(',')+'}':JSON.stringify(x);
    process.stdout.write(c==='json'?j(v):Buffer.from(require('$ROOT/testing/storage-double/node_modules/@msgpack/msgpack').encode(v)));" > "$WORK/start.$codec"
  H=$(h2load -n 2000 -c 4 -m 50 -d "$WORK/start.$codec" -H "content-type: application/$codec" -H "accept: application/$codec" \
      -H "x-kzt-accesstoken-jwt: $TOK" -H "x-kzt-sessionid: $SID" -H ":method: POST" "https://127.0.0.1:$SVC/data/v3/qnobjs/starts" 2>&1)
  echo "object start, 200 probes, $codec over h2: $(echo "$H" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p') calls/s ($(echo "$H" | sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p') of 2000 answered 200)"
done

rss() { for p in "$PID" $(pgrep -P "$PID" || true); do grep VmHWM "/proc/$p/status" | awk -v p="$p" '{print p": "$2" kB"}'; done; }
echo "peak RSS (primary, then workers):"; rss
VIOL=$(ctl GET /violations)
[ "$VIOL" = "[]" ] || echo "violations recorded: ${VIOL:0:500}"
