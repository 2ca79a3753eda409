#!/usr/bin/env bash
# A throwaway one-node Ceph cluster with radosgw, for the S3 tests:
#
#   radosgw_peer.sh start DIR [OWNER_FD]
#                               one monitor, one in-memory OSD and radosgw
#                               under DIR at free ports, every one listening
#                               on 127.0.0.1 alone (checked once all are up:
#                               a listener anywhere else fails the start);
#                               writes DIR/peer.env (the endpoint, a test
#                               user's fixed keys, temporary credentials with
#                               their token, a versioned and an unversioned
#                               bucket). OWNER_FD is the read end of a pipe
#                               whose write end the owner alone holds: a
#                               watcher stops the whole peer once the pipe
#                               reads its end, the owner having gone however
#                               it ended, mid-start included
#   radosgw_peer.sh stop DIR    stops every process of the peer
#
# Every process the start runs carries RADOSGW_PEER=DIR in its environment,
# the daemons too (they leave its session and process group): stop and the
# watcher find them by it in /proc, so they need nothing under DIR, which
# may be gone. The daemons authenticate each other and their clients with
# cephx, by keys made afresh in DIR; every pool holds one copy: nothing
# here is for real use. A failed start stops what it started.
set -Eeuo pipefail

HERE="$(cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")" >/dev/null && pwd -P)"
MODE="${1:-}"
DIR="${2:-}"
[ -n "$MODE" ] && [ -n "$DIR" ] || {
  echo "usage: radosgw_peer.sh start DIR [OWNER_FD] | stop DIR" >&2
  exit 2
}
# The mark names the folder as one text whatever the caller wrote.
DIR="$(realpath -m -- "$DIR")"
MARK="RADOSGW_PEER=$DIR"

ACCESS_KEY=MORVAKTESTACCESSKEY1
SECRET_KEY=morvak-test-secret-key-not-for-real-use
REGION=us-east-1

# MARKED: the running processes that carry the mark, this shell (and the
# subshell it may be running in) aside.
marked() {
  local environ pid vars v
  MARKED=()
  for environ in /proc/[0-9]*/environ; do
    pid="${environ#/proc/}"
    pid="${pid%/environ}"
    [ "$pid" != "$$" ] && [ "$pid" != "$BASHPID" ] || continue
    vars=()
    { mapfile -d '' -t vars <"$environ"; } 2>/dev/null || continue
    for v in "${vars[@]}"; do
      if [ "$v" = "$MARK" ]; then
        MARKED+=("$pid")
        break
      fi
    done
  done
}

# Asks every process of the peer to end, then kills what is left after 5 s;
# looks again until none is found, so one started meanwhile ends too.
stop() {
  local tries
  marked
  [ ${#MARKED[@]} -gt 0 ] || return 0
  kill "${MARKED[@]}" 2>/dev/null || true
  for tries in $(seq 50); do
    marked
    [ ${#MARKED[@]} -gt 0 ] || return 0
    sleep 0.1
  done
  for tries in $(seq 600); do
    kill -9 "${MARKED[@]}" 2>/dev/null || true
    sleep 0.1
    marked
    [ ${#MARKED[@]} -gt 0 ] || return 0
  done
  echo "radosgw_peer.sh: processes ${MARKED[*]} of $DIR outlived SIGKILL" >&2
  return 1
}

case "$MODE" in
stop)
  stop
  exit
  ;;
watch)
  # Standard input is the owner's pipe: its end is the owner's.
  cat >/dev/null || true
  stop
  exit
  ;;
start) ;;
*)
  echo "radosgw_peer.sh: unknown mode $MODE" >&2
  exit 2
  ;;
esac

OWNER_FD="${3:-}"
case "$OWNER_FD" in "" | [0-9] | [0-9][0-9]) ;; *)
  echo "radosgw_peer.sh: OWNER_FD is a file descriptor's number, not $OWNER_FD" >&2
  exit 2
  ;;
esac
if [ "${RADOSGW_PEER:-}" != "$DIR" ]; then
  # Again, with the mark in this process's own environment from its start,
  # where /proc shows it.
  RADOSGW_PEER="$DIR" exec bash "$HERE/radosgw_peer.sh" start "$DIR" $OWNER_FD
fi
if [ -n "$OWNER_FD" ]; then
  # In a session of its own and no child of this script, so a signal to the
  # owner's group or a kill of its process tree leaves the watcher watching.
  (env -u RADOSGW_PEER setsid bash "$HERE/radosgw_peer.sh" watch "$DIR" <&"$OWNER_FD" >/dev/null 2>&1 &)
  exec {OWNER_FD}<&-
fi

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
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $DIR/keyring
ms bind msgr2 = false
ms bind ipv6 = false
# Each messenger binds its own address: the OSD's cluster and heartbeat
# ones would listen on every address without the second line.
public addr = 127.0.0.1
cluster addr = 127.0.0.1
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

# One keyring for every entity: the monitor takes the others' keys and
# capabilities from it when it makes its store.
KEYS="$DIR/keyring"
ceph-authtool --create-keyring "$KEYS" --gen-key -n mon. --cap mon 'allow *' >/dev/null
ceph-authtool "$KEYS" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' >/dev/null
ceph-authtool "$KEYS" --gen-key -n osd.0 --cap mon 'allow profile osd' --cap osd 'allow *' \
  --cap mgr 'allow profile osd' >/dev/null
ceph-authtool "$KEYS" --gen-key -n client.rgw --cap mon 'allow rw' --cap osd 'allow rwx' --cap mgr 'allow rw' >/dev/null
chmod 600 "$KEYS"

monmaptool --create --clobber --fsid "$FSID" --addv a "[v1:127.0.0.1:$MON_PORT]" "$DIR/monmap" >/dev/null
ceph-mon -c "$CONF" --mkfs -i a --monmap "$DIR/monmap" --keyring "$KEYS" 2>>"$DIR/log/setup.log"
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

# Every listening socket of the peer's processes is on 127.0.0.1: a daemon
# that listens on any other address fails the start, before peer.env says
# it is ready.
marked
if ! python3 - "${MARKED[@]}" >"$DIR/log/listeners.log" <<'EOF2'
import os, socket, sys

def address(hex_address):
    raw = bytes.fromhex(hex_address)
    # The kernel prints each 32-bit word of the address in host order.
    if sys.byteorder == "little":
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    return socket.inet_ntop(socket.AF_INET if len(raw) == 4 else socket.AF_INET6, raw)

listening = {}
for table in ("tcp", "tcp6"):
    with open("/proc/net/" + table) as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A":
                host, port = fields[1].split(":")
                listening[fields[9]] = (address(host), int(port, 16))
beyond = []
for pid in sys.argv[1:]:
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
        name = open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        continue
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in listening:
            host, port = listening[link[8:-1]]
            print(f"{name} {pid} listens on {host} port {port}")
            if host != "127.0.0.1":
                beyond.append(f"{name} {pid} on {host} port {port}")
if beyond:
    print("radosgw_peer.sh: listening beyond 127.0.0.1: " + "; ".join(beyond), file=sys.stderr)
    sys.exit(1)
EOF2
then
  false
fi
mv "$DIR/peer.env.tmp" "$DIR/peer.env"
