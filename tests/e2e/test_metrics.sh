#!/bin/bash
# Live counters: the relay serves them on metrics_listen; after real
# DHCPv4 and DHCPv6 leases through Kea, a malformed client frame and a
# reply from a stranger, every count matches what the relay's own log says
# happened. promtool, when installed, accepts the page.
#   usage: test_metrics.sh TALLOWGATE_BINARY
. "$(dirname "$0")/lib.sh"
tg_init "$1"

tg_lab
tg_kea4
tg_kea6
# The customer's link, single-tagged 101: a stand-in on eth1 (this kernel
# has no 802.1Q links) whose parent is eth1, as the relay requires of a
# link it routes through.
ip -n "$NS_RLY" link add link eth1 name custs.101 type macvlan mode bridge || tg_die "customer link custs.101"
ip -n "$NS_RLY" link set custs.101 up
tg_switch trunk1 tap0=101
tg_client c tap0 02:00:00:00:03:00
tg_relay_config "$TG_SCRATCH/relay.yaml"
echo "metrics_listen: 127.0.0.1:9267" >>"$TG_SCRATCH/relay.yaml"
tg_relay_start "$TG_SCRATCH/relay.yaml"
tg_check "the endpoint is announced" tg_relay_has_event "Serving metrics" '.listen == "127.0.0.1:9267"'

page=$TG_SCRATCH/metrics.txt
tg_scrape "$page" || tg_die "no metrics page"
tg_check "before any traffic every count is 0" \
  test "$(grep -E '^tallowgate_[a-z_]+_total' "$page" | awk '$2 != 0' | wc -l)" = 0
tg_check "build info names the version" \
  test "$(tg_metric "$page" "tallowgate_build_info{version=\"$("$TG_BIN" version | cut -d' ' -f2)\"}")" = 1

# One DHCPv4 lease (udhcpc: DISCOVER, OFFER, REQUEST, ACK), one DHCPv6
# lease of an address and a prefix (dhclient: SOLICIT, ADVERTISE, REQUEST,
# REPLY).
tg_udhcpc c4 "$NS_C"
tg_wait_lease c4 || tg_fail "DHCPv4 client got no lease"
tg_dhclient c6 "$NS_C" -6
tg_wait_lease6 c6 || tg_fail "DHCPv6 client got no lease"
tg_stop_pid "$(cat "$TG_SCRATCH/c6.pid")"
tg_wait_event "Forwarded DHCPv6 reply to client" true 5

# A tagged frame whose payload is no DHCPv4 message, and an OFFER from an
# address that is not the server's.
tg_craft "$NS_ACC" frame4 trunk1 101 --payload-len 100
tg_wait_event "Error handling client packet" true 10 || tg_fail "the malformed frame was not handled"
ip -n "$NS_SRV" addr add 10.99.0.3/24 dev up0
tg_craft "$NS_SRV" reply4 "$RLY_UP_IP" --src 10.99.0.3
tg_craft "$NS_SRV" reply4 "$RLY_UP_IP" --src "$SRV_IP" --no-relay-info
tg_wait_event "DHCPv4 reply missing relay info" true 10 || tg_fail "the reply without relay info was not handled"

tg_scrape "$page" || tg_die "no metrics page after the traffic"

# expect SERIES VALUE WHAT
expect() {
  local got
  got=$(tg_metric "$page" "$1")
  if [ "$got" = "$2" ]; then tg_pass "$3: $1 = $2"; else tg_fail "$3: $1 is $got, expected $2"; fi
}
events() { tg_count_events "$@" | tr -d ' '; }
v4='family="ipv4"'
v6='family="ipv6"'

relayed4=$(events "Forwarded DHCPv4 to server")
relayed6=$(events "Forwarded DHCPv6 to server")
tg_check "at least a DISCOVER and a REQUEST relayed ($relayed4)" test "$relayed4" -ge 2
tg_check "at least a SOLICIT and a REQUEST relayed ($relayed6)" test "$relayed6" -ge 2
# Every frame the capture handed over, the malformed one included.
expect "tallowgate_frames_captured_total{$v4,interface=\"eth1\"}" $((relayed4 + 1)) "frames captured"
expect "tallowgate_frames_captured_total{$v6,interface=\"eth1\"}" "$relayed6" "frames captured"
expect "tallowgate_frames_captured_total{$v4,interface=\"eth2\"}" 0 "nothing on eth2"
expect "tallowgate_messages_relayed_total{$v4,server=\"$SRV_IP\"}" "$relayed4" "relayed as logged"
expect "tallowgate_messages_relayed_total{$v6,server=\"$SRV_IP6\"}" "$relayed6" "relayed as logged"
expect "tallowgate_frames_not_relayed_total{$v4,reason=\"malformed\"}" 1 "the malformed frame"
expect "tallowgate_frames_not_relayed_total{$v4,reason=\"no_giaddr\"}" 0 "no VLAN without giaddr"
# Replies from the server: the relay's OFFER/ACK, ADVERTISE/REPLY and the
# one without option 82; the stranger's reply is no server's.
expect "tallowgate_replies_received_total{$v4,server=\"$SRV_IP\"}" \
  $(($(events "Received DHCPv4 server reply") + 1)) "replies received"
expect "tallowgate_replies_received_total{$v6,server=\"$SRV_IP6\"}" "$(events "Received DHCPv6 server reply")" \
  "replies received"
expect "tallowgate_replies_dropped_total{$v4,reason=\"sender\"}" 1 "the stranger's reply"
expect "tallowgate_replies_dropped_total{$v4,reason=\"no_relay_info\"}" 1 "the reply without option 82"
expect "tallowgate_frames_sent_total{$v4,interface=\"eth1\"}" "$(events "Forwarded DHCPv4 reply to client")" \
  "frames sent"
expect "tallowgate_frames_sent_total{$v6,interface=\"eth1\"}" "$(events "Forwarded DHCPv6 reply to client")" \
  "frames sent"
expect "tallowgate_routes_installed_total{$v4}" 1 "one DHCPACK, one route"
expect "tallowgate_routes_installed_total{$v6}" 2 "one address and one prefix"
expect "tallowgate_routes_failed_total{$v4}" 0 "no route failed"
expect "tallowgate_routes_failed_total{$v6}" 0 "no route failed"
# The customer link existed already (a stand-in): none was created.
expect "tallowgate_customer_links_created_total" 0 "no link created"
expect "tallowgate_log_lines_dropped_total" 0 "no log line lost"

if command -v promtool >/dev/null; then
  tg_check "promtool accepts the page" promtool check metrics <"$page"
else
  tg_log "promtool not installed: exposition format not checked by it"
fi

tg_relay_stop
tg_check "SIGTERM stops the relay with status 0 (got $RELAY_STATUS)" test "$RELAY_STATUS" = 0
tg_finish
