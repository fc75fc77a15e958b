#!/bin/bash
# DHCPv4 from end to end: a double-tagged customer (outer 100 with an
# 802.1ad service tag, inner 200) gets a lease with dhclient and a
# single-tagged customer (101) with udhcpc, through the QinQ switch, the
# relay and Kea. Then shutdown by SIGTERM, and a start-up that fails on a
# missing second interface.
#   usage: test_dhcpv4.sh TALLOWGATE_BINARY
. "$(dirname "$0")/lib.sh"
tg_init "$1"

tg_lab
tg_kea4
# custs.100.200 exists (a stand-in link); custs.101 does not: the relay
# makes it on a kernel with 802.1Q links, and its route fails on one without.
tg_cust_link custs.100.200
tg_switch trunk1 tap0=100.200/88a8 tap1=101
tg_client c100 tap0 02:00:00:00:01:00
tg_client c101 tap1 02:00:00:00:01:01

tg_relay_config "$TG_SCRATCH/relay.yaml"
tg_relay_start "$TG_SCRATCH/relay.yaml"

TG_SNAPSHOT_NS=$NS_RLY tg_dhclient c100 "$NS_C100"
TG_SNAPSHOT_NS=$NS_RLY tg_udhcpc c101 "$NS_C101"
tg_wait_lease c100 || tg_fail "customer 100.200 got no lease (dhclient)"
tg_wait_lease c101 || tg_fail "customer 101 got no lease (udhcpc)"

ip100=$(tg_lease_value c100 new_ip_address)
ip101=$(tg_lease_value c101 ip)
tg_check "customer 100.200 leased an address of the giaddr's subnet: $ip100" \
  grep -q '^10\.100\.0\.' <<<"$ip100"
tg_check "customer 101 leased an address of the giaddr's subnet: $ip101" \
  grep -q '^10\.101\.0\.' <<<"$ip101"

# What the server saw: giaddr chose the subnet, option 82 as the relay wrote it.
for c in "02:00:00:00:01:00 $GIADDR_100 $SITE_ID/eth1/custs.100.200 100.200" \
  "02:00:00:00:01:01 $GIADDR_101 $SITE_ID/eth1/custs.101 101"; do
  read -r mac giaddr circuit remote <<<"$c"
  queries=$(tg_kea_queries "$KEA4_LOG" "$mac")
  tg_check "Kea saw circuit ID $circuit from $mac" \
    grep -q "type=001, len=0*${#circuit}: $(tg_hex "$circuit")\$" <<<"$queries"
  tg_check "Kea saw remote ID $remote from $mac" \
    grep -q "type=002, len=0*${#remote}: $(tg_hex "$remote")\$" <<<"$queries"
  tg_check "Kea chose the subnet by giaddr $giaddr" \
    grep -q "for packet received by matching address $giaddr\$" "$KEA4_LOG"
done

# The route to the double-tagged customer was in place when its client took
# the ACK: the lease script recorded the relay's routes before the lease.
tg_check "route $ip100/32 via custs.100.200 src $GIADDR_100 when the lease was recorded" \
  grep -Eq "^$ip100 dev custs\.100\.200 .*src $GIADDR_100( |\$)" "$TG_SCRATCH/c100.lease.routes"
tg_check "DHCPACK for 100.200 intercepted" \
  tg_relay_has_event "Intercepted DHCPACK" ".vlan == \"100.200\" and .yiaddr == \"$ip100\" and .giaddr == \"$GIADDR_100\""
if tg_have_vlan; then
  tg_check "custs.101 made on eth1 and route $ip101/32 through it" \
    grep -Eq "^$ip101 dev custs\.101 .*src $GIADDR_101( |\$)" "$TG_SCRATCH/c101.lease.routes"
else
  # No custs.101 and no way to make it: the route fails, the error is
  # logged, the lease came all the same.
  tg_check "route failure for $ip101 logged at error" \
    tg_relay_has_event "Failed to install route" ".level == \"error\" and .yiaddr == \"$ip101\""
  tg_check "no route to $ip101 in the relay's namespace" \
    test -z "$(ip -n "$NS_RLY" route show "$ip101/32")"
fi

# outer_vlan_protocol is not set (802.1Q): customer 100.200's service-tagged
# frames are reported, in one line for eth1 however many came; customer
# 101's 802.1Q frames are not.
mismatch="Outer VLAN tag of client frames does not match outer_vlan_protocol"
tg_check "0x88a8 outer tags reported once on eth1" test "$(tg_count_events "$mismatch" \
  '.level == "warn" and .interface == "eth1" and .ethertype == "0x88a8" and .outer_vlan_protocol == "802.1Q"')" = 1
tg_check "no 0x8100 outer tag reported" test "$(tg_count_events "$mismatch" '.ethertype == "0x8100"')" = 0

tg_relay_stop
tg_check "SIGTERM stops the relay with status 0 (got $RELAY_STATUS)" test "$RELAY_STATUS" = 0
tg_check "shutdown logged" tg_relay_has_event "Received shutdown signal"

# Start-up with a second downstream interface that does not exist.
tg_relay_config "$TG_SCRATCH/bad.yaml" "" "[eth1, eth9]"
timeout 20 ip netns exec "$NS_RLY" "$TG_BIN" -c "$TG_SCRATCH/bad.yaml" \
  >"$TG_SCRATCH/bad.out" 2>"$TG_SCRATCH/bad.err"
status=$?
tg_check "missing interface: exit status 1 (got $status)" test "$status" = 1
tg_check "missing interface named in the error" tg_file_has "$TG_SCRATCH/bad.err" \
  "Error: opening capture on eth9: activating pcap on eth9: No Such Device"

tg_finish
