#!/bin/bash
# Routes over time with Kea and dhclient: leases of 6 s, the relay's grace
# 2 s. While dhclient renews (it does so as the lease ends), the customer's
# route stays past its first lease; once the client is gone the route ends
# with its lease and grace.
# A restart after the routes were deleted (a reboot as the kernel sees it)
# restores the recorded route before the relay listens.
#   usage: test_routes.sh TALLOWGATE_BINARY
. "$(dirname "$0")/lib.sh"
tg_init "$1"

tg_lab
TG_KEA4_VALID=6 TG_KEA4_RENEW=2 TG_KEA4_REBIND=4 tg_kea4
tg_cust_link custs.100.200
tg_switch trunk1 tap0=100.200/88a8
tg_client c100 tap0 02:00:00:00:01:00

state=$TG_SCRATCH/state/routes
mkdir -p "$(dirname "$state")"
tg_relay_config "$TG_SCRATCH/relay.yaml"
printf 'routes: {protocol: 200, expire: true, grace: 2, state_file: %s}\n' "$state" >>"$TG_SCRATCH/relay.yaml"
tg_relay_start "$TG_SCRATCH/relay.yaml"

tg_dhclient c100 "$NS_C100"
client_pid=$TG_LAST_PID
tg_wait_lease c100 || tg_fail "customer 100.200 got no lease (dhclient)"
ip100=$(tg_lease_value c100 new_ip_address)
route() { ip -n "$NS_RLY" -4 route show "$ip100/32" proto 200; }
tg_check "route $ip100/32 of protocol 200 through custs.100.200" eval 'route | grep -q "dev custs.100.200"'

# Three leases long: dhclient renews every 2 s, each ACK moves the end.
sleep 12
tg_check "renewals keep the route past its first lease and grace" eval '[ -n "$(route)" ]'
tg_check "the route is on disk" grep -q "^+ $ip100/32 " "$state"

# A reboot as the kernel sees it: relay killed right after a renewal has
# reached the disk (about a second after its ACK), its routes gone.
acks=$(tg_count_events "Intercepted DHCPACK")
tg_wait_until 15 eval '[ "$(tg_count_events "Intercepted DHCPACK")" -gt "$acks" ]' || tg_fail "no renewal"
sleep 1.5
kill -KILL "$RELAY_PID"
wait "$RELAY_PID" 2>/dev/null
ip -n "$NS_RLY" route flush proto 200
tg_check "no route left after the flush" eval '[ -z "$(route)" ]'
tg_relay_start "$TG_SCRATCH/relay.yaml" relay2
tg_wait_event "Listening for packets..." || tg_fail "the restarted relay does not listen"
first_of() {
  tg_relay_events 'select(.message == "Restored routes" or .message == "Listening for packets...") | .message' |
    head -n1
}
tg_check "restored before listening" eval '[ "$(first_of)" = "\"Restored routes\"" ]'
tg_check "Restored routes counts the route" tg_relay_has_event "Restored routes" ".restored == 1 and .failed == 0"
tg_check "route $ip100/32 back through custs.100.200" eval 'route | grep -q "dev custs.100.200"'

# The client goes away without a word: the route ends with its lease.
kill -KILL "$client_pid"
tg_wait_until 15 eval '[ -z "$(route)" ]' || tg_fail "route $ip100/32 outlived its lease and grace"
tg_check "Route expired logged" tg_wait_event "Route expired" ".prefix == \"$ip100/32\" and .link == \"custs.100.200\""

tg_relay_stop
tg_check "SIGTERM stops the relay with status 0 (got $RELAY_STATUS)" test "$RELAY_STATUS" = 0
tg_check "tallowgate routes lists no route once it expired" eval \
  '[ "$(ip netns exec "$NS_RLY" "$TG_BIN" routes -c "$TG_SCRATCH/relay.yaml" --json | jq length)" = 0 ]'
tg_finish
