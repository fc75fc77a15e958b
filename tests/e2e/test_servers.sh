#!/bin/bash
# Redundant servers: with two servers of each family listed, the relay
# sends every client message to both (two Kea pairs, each server with its
# own pool for the same subnets). Clients get leases while both run, still
# get them within their retry time once the first server is killed, and
# still when the first cannot even be sent to.
#   usage: test_servers.sh TALLOWGATE_BINARY
. "$(dirname "$0")/lib.sh"
tg_init "$1"

tg_lab
tg_lab_server2
tg_kea4_server kea4a "$NS_SRV" up0 "$SRV_IP" 100 149
tg_kea4_server kea4b "$NS_SRV2" up2 "$SRV2_IP" 150 199
tg_kea6_server kea6a "$NS_SRV" up0 "$SRV_IP6" 1 11 12
tg_kea6_server kea6b "$NS_SRV2" up2 "$SRV2_IP6" 2 21 22
KEA_DIR=$TG_SCRATCH/kea
tg_switch trunk1 tap0=100.200/88a8 tap1=100.201/88a8 tap2=100.202/88a8 tap3=100.203/88a8 tap4=100.204/88a8
tg_client c1 tap0 02:00:00:00:02:00
tg_client c2 tap1 02:00:00:00:02:01
tg_client c3 tap2 02:00:00:00:02:02
tg_client c6 tap3 02:00:00:00:02:03
tg_client c7 tap4 02:00:00:00:02:04

tg_relay_config "$TG_SCRATCH/relay.yaml"
sed -i "s/^server_ip: .*/server_ip: [$SRV_IP, $SRV2_IP]/; s/^server_ipv6: .*/server_ipv6: [$SRV_IP6, $SRV2_IP6]/" \
  "$TG_SCRATCH/relay.yaml"
tg_relay_start "$TG_SCRATCH/relay.yaml"
tg_check "the configuration event lists both servers of each family" tg_relay_has_event "Configuration loaded" \
  ".server_ip == [\"$SRV_IP\", \"$SRV2_IP\"] and .server_ipv6 == [\"$SRV_IP6\", \"$SRV2_IP6\"]"

# ---- both servers run: each sees every request, the client takes one offer
tg_udhcpc c1 "$NS_C1"
tg_check "DHCPv4 lease while both servers run" tg_wait_lease c1
for kea in kea4a kea4b; do
  tg_check "$kea saw the client's requests" test -n "$(tg_kea_queries "$KEA_DIR/$kea.log" 02:00:00:00:02:00)"
done
tg_dhclient c6 "$NS_C6" -6
tg_check "DHCPv6 address and prefix while both servers run" tg_wait_lease6 c6
tg_stop_pid "$(cat "$TG_SCRATCH/c6.pid")"
for kea in kea6a kea6b; do
  tg_check "$kea saw the client's SOLICIT" grep -q "SOLICIT" "$KEA_DIR/$kea.log"
done

# ---- the first server of each family is killed: the second answers alone
tg_stop_pid "$(cat "$TG_SCRATCH/kea4a.pid")"
tg_stop_pid "$(cat "$TG_SCRATCH/kea6a.pid")"
tg_udhcpc c2 "$NS_C2"
tg_check "DHCPv4 lease within the client's retry time after the first server died" tg_wait_lease c2 20
ip2=$(tg_lease_value c2 ip)
tg_check "the lease ($ip2) is from the second server's pool" grep -Eq '^10\.100\.0\.1(5[0-9]|[6-9][0-9])$' <<<"$ip2"
tg_dhclient c7 "$NS_C7" -6
tg_check "DHCPv6 lease within the client's retry time after the first server died" tg_wait_lease6 c7 30
tg_check "the address is from the second server's pool" \
  grep -q "^new_ip6_address=2001:db8:100::2" "$TG_SCRATCH/c7.lease"
tg_stop_pid "$(cat "$TG_SCRATCH/c7.pid")"

# ---- the first server cannot even be sent to (its link is down): the
# failure is logged and the second server still gets every message
ip -n "$NS_RLY" link set up1 down
tg_udhcpc c3 "$NS_C3"
tg_check "DHCPv4 lease while sending to the first server fails" tg_wait_lease c3 20
tg_check "the failed send is logged with the server it was for" tg_wait_event "Failed to forward to server" \
  ".level == \"warn\" and .server == \"$SRV_IP\" and (.error | length > 0)"
tg_check "no message was lost to the second server: no loop error" \
  test "$(tg_count_events "Error handling client packet")" = 0
tg_check "relay still running" kill -0 "$RELAY_PID"

tg_relay_stop
tg_check "SIGTERM stops the relay with status 0 (got $RELAY_STATUS)" test "$RELAY_STATUS" = 0
tg_finish
