#!/bin/bash
# The relay as the packaged service runs it: an unprivileged user holding
# only CAP_NET_RAW, CAP_NET_ADMIN and CAP_NET_BIND_SERVICE (setpriv, as
# systemd's AmbientCapabilities= does), with a notification socket and a
# watchdog as systemd's Type=notify and WatchdogSec= give them. A
# customer still gets its lease and its route; the relay
# gives up CAP_NET_BIND_SERVICE once its ports are bound, tells the service
# manager it is ready, keeps the watchdog fed, reloads and stops. Without
# CAP_NET_RAW or CAP_NET_BIND_SERVICE, start-up fails and says why.
#   usage: test_least_privilege.sh TALLOWGATE_BINARY
. "$(dirname "$0")/lib.sh"
tg_init "$1"
command -v setpriv >/dev/null || { echo "missing tool: setpriv (util-linux)" >&2; exit 1; }

NOBODY=$(id -u nobody)
NOGROUP=$(id -g nobody)
# run_as CAPS: setpriv words for the nobody user holding exactly CAPS
# (+net_raw,+net_admin,...) in every set, ambient included.
run_as() {
  echo setpriv --reuid="$NOBODY" --regid="$NOGROUP" --clear-groups --no-new-privs \
    --inh-caps=-all,"$1" --ambient-caps=-all,"$1" --bounding-set=-all,"$1"
}
ALL_THREE=+net_raw,+net_admin,+net_bind_service

tg_lab
tg_kea4
# This kernel has no 802.1Q links: the customer link of single-tagged
# customer 101 is a stand-in that sits on eth1 as a VLAN link would (the
# relay routes only through a customer link on the reply's interface).
ip -n "$NS_RLY" link add custs.101 link eth1 type macvlan || tg_die "customer link custs.101"
ip -n "$NS_RLY" link set custs.101 up
tg_switch trunk1 tap0=101
tg_client c101 tap0 02:00:00:00:02:01

# The relay's user reads its configuration and reaches the notify socket.
chmod 0755 "$TG_SCRATCH"
tg_relay_config "$TG_SCRATCH/relay.yaml" "{level: debug, format: json}" "[eth1]"
chmod 0644 "$TG_SCRATCH/relay.yaml"

# The service manager's end of the notification socket.
NOTIFY_SOCK=$TG_SCRATCH/notify.sock
NOTIFY_LOG=$TG_SCRATCH/notify.log
tg_bg notify "$NS_RLY" python3 -u -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
with open(sys.argv[2], "a") as log:
    while True:
        log.write(s.recv(4096).decode() + "\n")
        log.flush()
' "$NOTIFY_SOCK" "$NOTIFY_LOG"
tg_wait_until 10 test -S "$NOTIFY_SOCK" || tg_die "notify socket listener did not start"

# A watchdog period of 2 s: the loop reports every second, idle or not.
# shellcheck disable=SC2207
TG_RELAY_WRAP=(env NOTIFY_SOCKET="$NOTIFY_SOCK" WATCHDOG_USEC=2000000 $(run_as $ALL_THREE))
tg_relay_start "$TG_SCRATCH/relay.yaml"
TG_RELAY_WRAP=()

tg_check "READY=1 once the captures are open and the ports bound" tg_wait_log "$NOTIFY_LOG" READY=1
status=/proc/$RELAY_PID/status
tg_check "runs as nobody" grep -Eq "^Uid:\s+$NOBODY\s" "$status"
# CAP_NET_RAW is bit 13, CAP_NET_ADMIN 12, CAP_NET_BIND_SERVICE 10.
for set in CapEff CapPrm CapAmb; do
  tg_check "$set holds CAP_NET_RAW and CAP_NET_ADMIN only, CAP_NET_BIND_SERVICE dropped" \
    grep -q "^$set:\s*0000000000003000$" "$status"
done
tg_check "the drop is logged" tg_relay_has_event "Dropped capability" '.capability == "CAP_NET_BIND_SERVICE"'
# Capabilities belong to threads: no thread of the relay, whether started
# before the bind (the log sink) or after it, still holds the bind one.
held=0
for status in /proc/"$RELAY_PID"/task/*/status; do
  prm=$(awk '/^CapPrm:/ {print $2}' "$status" 2>/dev/null)
  [ -n "$prm" ] && [ $((0x$prm & 0x400)) -ne 0 ] && held=$((held + 1))
done
tg_check "no thread keeps CAP_NET_BIND_SERVICE ($held do)" test "$held" -eq 0

TG_SNAPSHOT_NS=$NS_RLY tg_dhclient c101 "$NS_C101"
tg_wait_lease c101 || tg_fail "customer 101 got no lease"
ip101=$(tg_lease_value c101 new_ip_address)
tg_check "customer 101 leased $ip101 from the giaddr's subnet" grep -q '^10\.101\.0\.' <<<"$ip101"
tg_check "route $ip101/32 via custs.101 when the lease was recorded" \
  grep -Eq "^$ip101 dev custs\.101 .*src $GIADDR_101( |\$)" "$TG_SCRATCH/c101.lease.routes"

tg_check "the loop feeds the watchdog" \
  tg_wait_until 10 eval "[ \$(grep -c '^WATCHDOG=1\$' '$NOTIFY_LOG') -ge 3 ]"

# The unprivileged user re-reads its file on SIGHUP.
kill -HUP "$RELAY_PID"
tg_check "SIGHUP reloads the logging settings" tg_wait_event "Logging configuration reloaded"

tg_relay_stop
tg_check "SIGTERM stops the relay with status 0 (got $RELAY_STATUS)" test "$RELAY_STATUS" = 0
tg_check "STOPPING=1 on the way out" tg_file_has "$NOTIFY_LOG" STOPPING=1

# Each capability is needed: without one, start-up fails with the reason.
# shellcheck disable=SC2046
try_with() {
  timeout 20 ip netns exec "$NS_RLY" $(run_as "$1") "$TG_BIN" -c "$TG_SCRATCH/relay.yaml" \
    >"$TG_SCRATCH/$2.out" 2>"$TG_SCRATCH/$2.err"
}
try_with +net_admin,+net_bind_service noraw
tg_check "without CAP_NET_RAW: status 1 (got $?)" test "$?" = 1
tg_check "without CAP_NET_RAW: the capture fails" tg_file_has "$TG_SCRATCH/noraw.err" "Error: opening capture on eth1: "
try_with +net_raw,+net_admin nobind
tg_check "without CAP_NET_BIND_SERVICE: status 1 (got $?)" test "$?" = 1
tg_check "without CAP_NET_BIND_SERVICE: port 67 is refused" \
  tg_file_has "$TG_SCRATCH/nobind.err" "Error: binding DHCPv4 socket: "

tg_finish
