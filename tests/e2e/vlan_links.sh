#!/bin/bash
# The relay on a kernel with 802.1Q links, from end to end: a client whose
# eth0 is a real 802.1Q link (VLAN 200) stacked on another (VLAN 100) on the
# far end of the relay's eth1, so the relay captures real double-tagged
# frames. dhclient gets a DHCPv4 lease and a DHCPv6 address and prefix from
# Kea through the relay; the relay then creates custs.100 on eth1 and
# custs.100.200 on it, installs the routes through custs.100.200, and
# traffic to the client's address goes out through them.
#
# With OUTER 802.1ad the access network speaks service tags: the client's
# VLAN 100 is an 802.1ad link (frames 88a8:100 / 8100:200), the relay runs
# with outer_vlan_protocol: 802.1ad and makes custs.100 an 802.1ad link,
# custs.100.200 an 802.1Q one on it.
#
# Needs such a kernel: scripts/test.sh runs it in a qemu guest
# (scripts/vm-run.sh); elsewhere it exits 77 (skipped).
#   usage: vlan_links.sh TALLOWGATE_BINARY [OUTER]   (OUTER: 802.1Q, the default, or 802.1ad)
. "$(dirname "$0")/lib.sh"
tg_init "$1"
OUTER=${2:-802.1Q}
case "$OUTER" in 802.1Q|802.1ad) ;; *) tg_die "OUTER must be 802.1Q or 802.1ad, not $OUTER" ;; esac
# Everything runs several times slower in the guest.
TG_TIME_SCALE=${TG_TIME_SCALE:-4}

tg_lab
if ! tg_have_vlan; then
  # The guest of scripts/vm-run.sh has them: never skip there.
  [ -n "${TALLOWGATE_VM:-}" ] && tg_die "the guest kernel cannot make 802.1Q VLAN links"
  echo "skipped: this kernel has no 802.1Q VLAN links (scripts/test.sh runs this in qemu)" >&2
  exit 77
fi
tg_kea4
tg_kea6

# The client: trunk1 (the far end of eth1) carries VLAN 100 (of the outer
# protocol), and on it VLAN 200 (802.1Q), named eth0 for the client helpers.
NS_C100=${TG_PREFIX}c100
tg_ns "$NS_C100"
ip -n "$NS_ACC" link set trunk1 netns "$NS_C100" || tg_die "moving trunk1"
ip -n "$NS_C100" link set trunk1 up
ip -n "$NS_C100" link add link trunk1 name v100 type vlan proto "$OUTER" id 100 || tg_die "client VLAN 100"
ip -n "$NS_C100" link set v100 up
ip -n "$NS_C100" link add link v100 name eth0 address 02:00:00:00:01:00 type vlan id 200 || tg_die "client VLAN 200"
ip -n "$NS_C100" link set eth0 up
link_local() { ip -n "$NS_C100" -6 -o addr show dev eth0 scope link | awk '{sub("/.*", "", $4); print $4}'; }
tg_wait_until 10 eval '[ -n "$(link_local)" ]' || tg_die "client has no link-local address"
lladdr=$(link_local)

tg_relay_config "$TG_SCRATCH/relay.yaml"
# The default, 802.1Q, is left unset: the file of every other test.
[ "$OUTER" = 802.1ad ] && echo "outer_vlan_protocol: 802.1ad" >>"$TG_SCRATCH/relay.yaml"
tg_relay_start "$TG_SCRATCH/relay.yaml"

# Both exchanges at once: the guest is slow.
TG_SNAPSHOT_NS=$NS_RLY tg_dhclient c100 "$NS_C100"
TG_SNAPSHOT_NS=$NS_RLY tg_dhclient c100v6 "$NS_C100" -6
tg_wait_lease c100 30 || tg_fail "no DHCPv4 lease"
ip4=$(tg_lease_value c100 new_ip_address)
tg_check "DHCPv4 lease from the giaddr's subnet: $ip4" grep -q '^10\.100\.0\.' <<<"$ip4"
circuit=$SITE_ID/eth1/custs.100.200
tg_check "Kea saw circuit ID $circuit" grep -q "type=001, len=0*${#circuit}: $(tg_hex "$circuit")\$" \
  <<<"$(tg_kea_queries "$KEA4_LOG" 02:00:00:00:01:00)"

tg_wait_lease6 c100v6 30 || tg_fail "no DHCPv6 address and prefix"
addr6=$(tg_lease_value c100v6 new_ip6_address)
prefix6=$(tg_lease_value c100v6 new_ip6_prefix)
tg_check "DHCPv6 address from the link-address's subnet: $addr6" grep -q '^2001:db8:100::' <<<"$addr6"
tg_check "DHCPv6 prefix from the pool: $prefix6" grep -q '^2001:db8:11[0-9a-f][0-9a-f]::/56$' <<<"$prefix6"

# The links the relay made: VLAN 100 of the outer protocol on eth1, VLAN
# 200 (802.1Q) on it, both up.
link_is() {  # NAME PARENT ID PROTOCOL
  local json
  # jq -e passes on empty input: a missing link must fail here.
  json=$(ip -n "$NS_RLY" -d -j link show dev "$1") && [ -n "$json" ] || return 1
  jq -e --arg parent "$2" --argjson id "$3" --arg protocol "$4" \
    '.[0] | .link == $parent and .linkinfo.info_kind == "vlan" and .linkinfo.info_data.id == $id
      and .linkinfo.info_data.protocol == $protocol and (.flags | index("UP") != null)' <<<"$json" >/dev/null
}
tg_check "custs.100: $OUTER VLAN 100 on eth1, up" link_is custs.100 eth1 100 "$OUTER"
tg_check "custs.100.200: 802.1Q VLAN 200 on custs.100, up" link_is custs.100.200 custs.100 200 802.1Q
tg_check "relay logged the creation" tg_relay_has_event "Creating a new VLAN interface" \
  '.interface == "custs.100.200" and .parent == "eth1"'

# The routes, in place when the client took each reply.
tg_check "route $ip4/32 via custs.100.200 src $GIADDR_100 when the lease was recorded" \
  grep -Eq "^$ip4 dev custs\.100\.200 .*src $GIADDR_100( |\$)" "$TG_SCRATCH/c100.lease.routes"
tg_check "/128 route to $addr6 through custs.100.200 when the lease was recorded" \
  grep -Eq "^$addr6 dev custs\.100\.200 .*src $GIADDR6_100( |\$)" "$TG_SCRATCH/c100v6.lease.routes"
tg_check "route to $prefix6 via $lladdr through custs.100.200 when the lease was recorded" \
  grep -Eq "^$prefix6 via $lladdr dev custs\.100\.200 " "$TG_SCRATCH/c100v6.lease.routes"

# Traffic follows the route: the client takes its address, and the relay's
# namespace reaches it through custs.100.200, double-tagged on eth1.
ip -n "$NS_C100" addr add "$ip4/24" dev eth0
tg_check "ping $ip4 from the relay's namespace through custs.100.200" \
  ip netns exec "$NS_RLY" busybox ping -c 1 -W 5 -I "$GIADDR_100" "$ip4"

# The client's frames carry the configured outer tag: nothing to report.
tg_check "no client frame reported for its outer tag" test "$(tg_count_events \
  "Outer VLAN tag of client frames does not match outer_vlan_protocol")" = 0

tg_relay_stop
tg_check "SIGTERM stops the relay with status 0 (got $RELAY_STATUS)" test "$RELAY_STATUS" = 0
tg_finish
