#!/bin/bash
# RELEASE takes routes back, with Kea and dhclient: two customers of VLAN
# 100 (inner 200 and 201) lease from Kea through the relay, their links
# stacked on eth1 as the release check expects (tg_cust_stack). A
# DHCPRELEASE naming 200's address sent by customer 201, or with 200's tags
# on eth2, removes no route; 200's own (dhclient -r) removes its /32 and
# leaves 201's. DHCPv6: the routes of 200's address and delegated prefix
# carry the valid lifetime plus grace as their kernel expiry, and
# dhclient -6 -r removes both.
#   usage: test_routes_release.sh TALLOWGATE_BINARY
. "$(dirname "$0")/lib.sh"
tg_init "$1"

grace=30
tg_lab
tg_kea4
tg_kea6
tg_cust_stack eth1 100 200 201
tg_switch_on custs.100 tap0=100.200/88a8 tap1=100.201/88a8
tg_client a tap0 02:00:00:00:01:00
tg_client b tap1 02:00:00:00:01:01

tg_relay_config "$TG_SCRATCH/relay.yaml"
printf 'routes: {protocol: 200, expire: true, grace: %s}\n' "$grace" >>"$TG_SCRATCH/relay.yaml"
tg_relay_start "$TG_SCRATCH/relay.yaml"

tg_dhclient a "$NS_A"
tg_dhclient b "$NS_B"
tg_wait_lease a || tg_fail "customer 100.200 got no lease"
tg_wait_lease b || tg_fail "customer 100.201 got no lease"
ip_a=$(tg_lease_value a new_ip_address)
ip_b=$(tg_lease_value b new_ip_address)
route4() { ip -n "$NS_RLY" -4 route show "$1/32" proto 200; }
tg_check "route $ip_a/32 of protocol 200 through custs.100.200" eval 'route4 "$ip_a" | grep -q "dev custs.100.200"'
tg_check "route $ip_b/32 of protocol 200 through custs.100.201" eval 'route4 "$ip_b" | grep -q "dev custs.100.201"'

# RELEASEs naming 200's address that are not 200's: from customer 201, and
# with 200's own tags on eth2 (custs.100.200 is stacked on eth1). Both are
# relayed; neither removes the route.
#   forged_release NS IFACE LINK DOWNSTREAM [craft options]: a RELEASE of
#   200's address written on IFACE of NS, seen by the relay on DOWNSTREAM
#   as customer LINK's.
forged_release() {
  local ns=$1 iface=$2 link=$3 down=$4
  shift 4
  tg_craft "$ns" release4 "$iface" "$ip_a" 02:00:00:00:01:99 "$@"
  tg_check "RELEASE of $ip_a on $down from $link reached the relay" tg_wait_event \
    "Released address has no route of this customer" \
    ".prefix == \"$ip_a/32\" and .link == \"$link\" and .interface == \"$down\""
  tg_check "and leaves 200's route" eval 'route4 "$ip_a" | grep -q "dev custs.100.200"'
}
forged_release "$NS_B" eth0 custs.100.201 eth1
forged_release "$NS_ACC" trunk2 custs.100.200 eth2 --vlan 100.200 --tpid 0x88a8

# Customer 200 releases its own lease.
tg_client_addr4 a "$NS_A"
tg_dhclient_release a "$NS_A" || tg_fail "dhclient -r (see $TG_SCRATCH/a.release)"
tg_check "Route released logged for $ip_a/32" tg_wait_event "Route released" \
  ".prefix == \"$ip_a/32\" and .link == \"custs.100.200\""
tg_check "customer 200's RELEASE removes its route" eval '[ -z "$(route4 "$ip_a")" ]'
tg_check "and leaves customer 201's route" eval 'route4 "$ip_b" | grep -q "dev custs.100.201"'
tg_check "one route released in all" test "$(tg_count_events "Route released")" = 1

# DHCPv6: the kernel holds the expiry, valid lifetime plus grace.
link_local() { ip -n "$NS_A" -6 -o addr show dev eth0 scope link | awk '{sub("/.*", "", $4); print $4}'; }
tg_wait_until 10 eval '[ -n "$(link_local)" ]' || tg_die "client has no link-local address"
tg_dhclient a6 "$NS_A" -6
tg_wait_lease6 a6 || tg_fail "customer 100.200 got no DHCPv6 address and prefix"
addr=$(tg_lease_value a6 new_ip6_address)
prefix=$(tg_lease_value a6 new_ip6_prefix)
valid=$(tg_lease_value a6 new_max_life)
tg_check "Kea's valid lifetime: $valid s" test "$valid" -gt 0
route6() { ip -n "$NS_RLY" -6 route show "$1" proto 200; }
# The seconds left, at most valid plus grace and less only by the time the
# lease took to reach the lease script and this check (30 s at most).
expires_near() {
  local left
  left=$(route6 "$1" | sed -n 's/.* expires \([0-9]*\)sec.*/\1/p')
  [ -n "$left" ] && [ "$left" -le $((valid + grace)) ] && [ "$left" -gt $((valid + grace - 30)) ]
}
for p in "$addr" "$prefix"; do
  tg_check "route $p of protocol 200 through custs.100.200" eval 'route6 "$p" | grep -q "dev custs.100.200"'
  tg_check "route $p expires in about $valid s + $grace s: $(route6 "$p")" expires_near "$p"
done

tg_dhclient_release a6 "$NS_A" -6 || tg_fail "dhclient -6 -r (see $TG_SCRATCH/a6.release)"
for p in "$addr" "$prefix"; do
  [ "$p" = "$addr" ] && p128=$addr/128 || p128=$p
  tg_check "Route released logged for $p128" tg_wait_event "Route released" \
    ".prefix == \"$p128\" and .link == \"custs.100.200\""
  tg_check "dhclient -6 -r removes the route $p" eval '[ -z "$(route6 "$p")" ]'
done
tg_check "customer 201's route stays" eval 'route4 "$ip_b" | grep -q "dev custs.100.201"'

tg_relay_stop
tg_check "SIGTERM stops the relay with status 0 (got $RELAY_STATUS)" test "$RELAY_STATUS" = 0
tg_finish
