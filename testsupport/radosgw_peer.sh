#!/usr/bin/env bash
# A throwaway one-node Ceph cluster with radosgw, for the S3 tests:
#
#   radosgw_peer.sh start DIR [OWNER_PID]
#                               one monitor, one in-memory OSD and radosgw on
#                               127.0.0.1 at free ports, all under DIR; writes
#                               DIR/peer.env (the endpoint, a test user's fixed
#                               keys, temporary credentials with their token,
#                               a versioned and an unversioned bucket); with
#                               OWNER_PID, a watcher stops the daemons once
#                               that process has gone, however it ended
#   radosgw_peer.sh stop DIR    stops every daemon by its pid file
#
# Daemon authentication is off and every pool holds one copy: nothing here
# is for real use. A failed start stops what it started.
set -Eeuo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
MODE="${1:-}"
DIR="${2:-}"
[ -n "$MODE" ] && [ -n "$DIR" ] || {
  echo "usage: radosgw_peer.sh start|stop DIR" >&2
  exit 2
}

ACCESS_KEY=MORVAKTESTACCESSKEY1
SECRET_KEY=morvak-test-secret-key-not-for-real-use
REGION=us-east-1

stop() {
  # The pids are read first: a daemon removes its pid file as it shuts
  # down, well before it has gone.
  local pidfile pid pids=()
  for pidfile in "$DIR"/run/*.pid; do
    [ -f "$pidfile" ] || continue
    pid="$(cat "$pidfile")"
    [ -n "$pid" ] && pids+=("$pid")
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "${pids[@]}" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "${pids[@]}" 2>/dev/null || true
}

if [ "$MODE" = stop ]; then
  stop
  exit 0
fi
if [ "$MODE" = watch ]; then
  while kill -0 "${3:?}" 2>/dev/null && [ -d "$DIR/run" ]; do sleep 1; done
  stop
  exit 0
fi
[ "$MODE" = start ] || {
  echo "radosgw_peer.sh: unknown mode $MODE" >&2
  exit 2
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

mkdir -p "$DIR"/run "$DIR"/log "$DIR"/mon/a "$DIR"/osd/0 "$DIR"/crash
trap 'stop' ERR

FSID="$(python3 -c 'import uuid; print(uuid.uuid4())')"
OSD_UUID="$(python3 -c 'import uuid; print(uuid.uuid4())')"
MON_PORT="$(free_port)"
RGW_PORT="$(free_port)"
CONF="$DIR/ceph.conf"
cat >"$CONF" <<EOF
[global]
fsid = $FSID
mon host = v1:127.0.0.1:$MON_PORT
mon initial members = a
auth cluster required = none
auth service required = none
auth client required = none
ms bind msgr2 = false
ms bind ipv6 = false
public addr = 127.0.0.1
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 1
osd pool default pgp num = 1
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon max pg per osd = 1000
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
paxos propose interval = 0.01
paxos min wait = 0.01
osd objectstore = memstore
# The OSD would set its own class and place itself in the map with commands
# sent before it knows the cluster's identity, which the monitor refuses
# now and then; the script places it instead.
osd class update on start = false
osd crush update on start = false
memstore device bytes = 2147483648
run dir = $DIR/run
admin socket = $DIR/run/\$name.asok
log file = $DIR/log/\$name.log
pid file = $DIR/run/\$name.pid
mon data = $DIR/mon/\$id
osd data = $DIR/osd/\$id
mon cluster log file = $DIR/log/cluster.log
crash dir = $DIR/crash
[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:$RGW_PORT
rgw data = $DIR/rgw
rgw sts key = morvaktestsecret
rgw s3 auth use sts = true
[client.admin]
admin socket =
EOF

ceph_() { ceph -c "$CONF" "$@"; }

monmaptool --create --clobber --fsid "$FSID" --addv a "[v1:127.0.0.1:$MON_PORT]" "$DIR/monmap" >/dev/null
ceph-mon -c "$CONF" --mkfs -i a --monmap "$DIR/monmap" 2>>"$DIR/log/setup.log"
ceph-mon -c "$CONF" -i a 2>>"$DIR/log/setup.log"

ceph_ osd new "$OSD_UUID" >/dev/null
ceph_ osd crush add osd.0 1.0 root=default >/dev/null 2>>"$DIR/log/setup.log"
ceph-osd -c "$CONF" -i 0 --mkfs --osd-uuid "$OSD_UUID" 2>>"$DIR/log/setup.log"
ceph-osd -c "$CONF" -i 0 2>>"$DIR/log/setup.log"
# Each wait below is for its event: the daemon is up, or its pid file names
# a process that has gone; else it gives up after half an hour, far more
# than a start needs however loaded the machine.
ended() {
  local pid
  pid="$(cat "$DIR/run/$1.pid" 2>/dev/null || true)"
  [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null
}
LIMIT=$((SECONDS + 1800))
until ceph_ osd dump 2>/dev/null | grep -q '^osd.0 up'; do
  if ended osd.0 || [ "$SECONDS" -ge "$LIMIT" ]; then
    echo "radosgw_peer.sh: the OSD did not come up (see $DIR/log)" >&2
    false
  fi
  sleep 0.1
done

radosgw -c "$CONF" -n client.rgw 2>>"$DIR/log/setup.log"
ENDPOINT="http://127.0.0.1:$RGW_PORT"
LIMIT=$((SECONDS + 1800))
until python3 - "$ENDPOINT" <<'EOF2'
import sys, urllib.error, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
try:
    opener.open(sys.argv[1] + "/", timeout=300).read()
except urllib.error.HTTPError:
    pass  # it answers
except Exception:
    sys.exit(1)
EOF2
do
  if ended client.rgw || [ "$SECONDS" -ge "$LIMIT" ]; then
    echo "radosgw_peer.sh: radosgw did not answer at $ENDPOINT (see $DIR/log)" >&2
    false
  fi
  sleep 0.1
done

radosgw-admin -c "$CONF" user create --uid=morvak --display-name=morvak \
  --access-key="$ACCESS_KEY" --secret-key="$SECRET_KEY" >/dev/null 2>>"$DIR/log/setup.log"
radosgw-admin -c "$CONF" caps add --uid=morvak --caps="user-policy=*" >/dev/null 2>>"$DIR/log/setup.log"

export S3_ACCESS_KEY="$ACCESS_KEY" S3_SECRET_KEY="$SECRET_KEY"
req() { python3 "$HERE/s3_request.py" "$ENDPOINT" "$REGION" "$@"; }
req s3 PUT /versioned "" >/dev/null
req s3 PUT /versioned versioning \
  '<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Status>Enabled</Status></VersioningConfiguration>' >/dev/null
req s3 PUT /unversioned "" >/dev/null
# The user may ask the token service for temporary credentials.
POLICY='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["sts:GetSessionToken"],"Resource":"*"}]}'
FORM="$(python3 -c 'import sys, urllib.parse; print(urllib.parse.urlencode({"Action": "PutUserPolicy", "UserName": "morvak", "PolicyName": "sts", "PolicyDocument": sys.argv[1], "Version": "2010-05-08"}))' "$POLICY")"
req iam POST / "" "$FORM" >/dev/null
TOKEN_ANSWER="$(req sts POST / "" "Action=GetSessionToken&Version=2011-06-15&DurationSeconds=43200")"
field() { printf '%s' "$TOKEN_ANSWER" | sed -n "s/.*<$1>\([^<]*\)<\/$1>.*/\1/p"; }

cat >"$DIR/peer.env.tmp" <<EOF
endpoint=$ENDPOINT
region=$REGION
access_key=$ACCESS_KEY
secret_key=$SECRET_KEY
temp_access_key=$(field AccessKeyId)
temp_secret_key=$(field SecretAccessKey)
temp_token=$(field SessionToken)
versioned_bucket=versioned
unversioned_bucket=unversioned
EOF
mv "$DIR/peer.env.tmp" "$DIR/peer.env"

OWNER="${3:-}"
if [ -n "$OWNER" ]; then
  setsid bash "$HERE/radosgw_peer.sh" watch "$DIR" "$OWNER" </dev/null >/dev/null 2>&1 &
fi
