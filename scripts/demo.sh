#!/bin/bash
# tallowgate's main job, shown in a lab of network namespaces (Debian 12,
# as root): installs what it needs, builds the tree, starts Kea, the relay
# and a QinQ access switch, lets a double-tagged customer (outer 100 as an
# 802.1ad service tag, inner 200) and a single-tagged customer (101) take
# DHCPv4 leases, and the double-tagged one a DHCPv6 address and prefix,
# prints the leases, the routes the relay installed and its log, then tears
# everything down again.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh --e2e
# The lab's QinQ switch is a test tool, built with the tests' option.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTALLOWGATE_TESTS=ON >/dev/null
cmake --build build -j2 --target tallowgate qinq_switch

# Plain log lines when this output goes to a file or a pipe.
[ -t 1 ] || export NO_COLOR=1
. "$root/tests/e2e/lib.sh"
set +e
tg_init "$root/build/tallowgate"

say() { printf '\n== %s\n' "$*"; }

say "Building the lab (namespaces $TG_PREFIX*)"
tg_lab
tg_kea4
tg_kea6
if tg_have_vlan; then
  echo "This kernel has 802.1Q VLAN links: the relay creates custs.100, custs.100.200 and custs.101 itself."
else
  echo "This kernel has no 802.1Q VLAN links: custs.100.200 is stood in for by a veth end,"
  echo "and the route for customer 101 (no custs.101) is expected to fail while its lease still arrives."
  tg_cust_link custs.100.200
fi
tg_switch trunk1 tap0=100.200/88a8 tap1=101
tg_client c100 tap0 02:00:00:00:01:00
tg_client c101 tap1 02:00:00:00:01:01

# The example configuration of dist/, unchanged: its addresses are the lab's.
conf=$root/dist/tallowgate.example.yaml
say "Relay configuration ($conf)"
cat "$conf"

say "Starting tallowgate in namespace $NS_RLY"
tg_relay_start "$conf"
echo "listening on UDP 67 and 547, capturing on eth1 and eth2"

say "Customers asking for leases"
tg_dhclient c100 "$NS_C100"
tg_udhcpc c101 "$NS_C101"
tg_dhclient c100v6 "$NS_C100" -6
tg_wait_lease c100 || echo "customer 100.200: no DHCPv4 lease"
tg_wait_lease c101 || echo "customer 101: no DHCPv4 lease"
tg_wait_lease6 c100v6 || echo "customer 100.200: no DHCPv6 lease"

say "Leases"
printf '%-28s %-9s %s\n' "customer" "client" "lease"
[ -s "$TG_SCRATCH/c100.lease" ] &&
  printf '%-28s %-9s %s\n' "100.200 (802.1ad + 802.1Q)" dhclient "$(tg_lease_value c100 new_ip_address)"
[ -s "$TG_SCRATCH/c101.lease" ] &&
  printf '%-28s %-9s %s\n' "101 (802.1Q)" udhcpc "$(tg_lease_value c101 ip)"
[ -s "$TG_SCRATCH/c100v6.lease" ] &&
  printf '%-28s %-9s %s, prefix %s\n' "100.200 (802.1ad + 802.1Q)" "dhclient" \
    "$(tg_lease_value c100v6 new_ip6_address)" "$(tg_lease_value c100v6 new_ip6_prefix)"

say "Routes the relay installed (protocol 200, as the example configures, namespace $NS_RLY)"
ip -n "$NS_RLY" -4 route show proto 200
ip -n "$NS_RLY" -6 route show proto 200

say "What Kea saw (option 82 and giaddr of the relayed DHCPv4 requests)"
grep -h "selected subnet .* matching address" "$KEA4_LOG" | sed 's/^.*DHCPSRV_CFGMGR_SUBNET4_ADDR //' | sort -u
for mac in 02:00:00:00:01:00 02:00:00:00:01:01; do
  queries=$(tg_kea_queries "$KEA4_LOG" "$mac")
  for sub in "001 circuit ID" "002 remote ID"; do
    hex=$(grep -m1 "^ *type=${sub%% *}," <<<"$queries" | sed 's/^.*: //')
    [ -n "$hex" ] && printf '%s %s: %s\n' "$mac" "${sub#* }" \
      "$(python3 -c 'import sys; print(bytes.fromhex(sys.argv[1].replace(":", "")).decode())' "$hex")"
  done
done

say "Relay log (last 25 lines)"
tail -n 25 "$RELAY_OUT"

say "Stopping the relay and tearing the lab down"
tg_relay_stop
echo "tallowgate exited with status $RELAY_STATUS"
