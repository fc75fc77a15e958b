#!/bin/bash
# DHCPv6 from end to end: dhclient -6 behind the QinQ switch on customer
# 100/200 gets an address and a delegated prefix from Kea through the relay;
# both are routed through custs.100.200; Kea does not echo the client's
# link-layer address, so the reply goes to the broadcast MAC; a Relay-Reply
# from another address is dropped without a word.
#   usage: test_dhcpv6.sh TALLOWGATE_BINARY
. "$(dirname "$0")/lib.sh"
tg_init "$1"

tg_lab
tg_kea6
tg_cust_link custs.100.200
tg_switch trunk1 tap0=100.200/88a8
tg_client c100 tap0 02:00:00:00:01:00
link_local() { ip -n "$NS_C100" -6 -o addr show dev eth0 scope link | awk '{sub("/.*", "", $4); print $4}'; }
tg_wait_until 10 eval '[ -n "$(link_local)" ]' || tg_die "client has no link-local address"
lladdr=$(link_local)

tg_relay_config "$TG_SCRATCH/relay.yaml"
tg_relay_start "$TG_SCRATCH/relay.yaml"

TG_SNAPSHOT_NS=$NS_RLY tg_dhclient c100 "$NS_C100" -6
tg_wait_lease6 c100 || tg_fail "customer 100.200 got no DHCPv6 address and prefix"
addr=$(tg_lease_value c100 new_ip6_address)
prefix=$(tg_lease_value c100 new_ip6_prefix)
tg_check "address from the link-address's subnet: $addr" grep -q '^2001:db8:100::' <<<"$addr"
tg_check "prefix delegated from the pool: $prefix" grep -q '^2001:db8:11[0-9a-f][0-9a-f]::/56$' <<<"$prefix"

# Routes as they were when the client accepted the REPLY, and still now.
for when in "when the lease was recorded" now; do
  if [ "$when" = now ]; then
    routes=$(ip -n "$NS_RLY" -6 route show)
  else
    routes=$(cat "$TG_SCRATCH/c100.lease.routes")
  fi
  tg_check "/128 route to $addr through custs.100.200 ($when)" \
    grep -Eq "^$addr dev custs\.100\.200 .*src $GIADDR6_100( |\$)" <<<"$routes"
  tg_check "route to $prefix via $lladdr through custs.100.200 ($when)" \
    grep -Eq "^$prefix via $lladdr dev custs\.100\.200 " <<<"$routes"
done

tg_check "reply frame to ff:ff:ff:ff:ff:ff (no echoed client link-layer address)" \
  grep -q "^down tap0 dst ff:ff:ff:ff:ff:ff src $RELAY_MAC type 86dd " "$TG_SCRATCH/switch-trunk1.err"
tg_check "relay logged the broadcast destination" tg_relay_has_event "Forwarded DHCPv6 reply to client" \
  '.vlan == "100.200" and .dst == "ff:ff:ff:ff:ff:ff" and .interface == "eth1"'

# A Relay-Reply from an address that is not the server's, then one without
# Interface-ID from the server: the second one's warning shows that the
# first has been handled, and silently.
before=$(tg_count_events "Received DHCPv6 server reply")
ip -n "$NS_SRV" addr add 2001:db8:ff::3/64 dev up0 nodad
tg_craft "$NS_SRV" relayreply6 "$RLY_UP_IP6" --src 2001:db8:ff::3 --peer "$lladdr"
tg_craft "$NS_SRV" relayreply6 "$RLY_UP_IP6" --src "$SRV_IP6" --circuit ""
tg_check "Relay-Reply without Interface-ID: warn event" tg_wait_event "Failed to unwrap DHCPv6 relay reply" \
  '.level == "warn" and .error == "missing required option"'
tg_check "Relay-Reply from another address: dropped without an event" \
  test "$(tg_count_events "Received DHCPv6 server reply")" = "$before"

tg_finish
