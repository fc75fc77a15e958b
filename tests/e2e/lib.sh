# Shell library of the end-to-end tests: a lab of network namespaces with
# real DHCP peers around one tallowgate process.
#
#   server ns  (Kea DHCPv4 + DHCPv6)
#      up0 10.99.0.1/24, 2001:db8:ff::1/64
#       |
#      up1 10.99.0.2/24, 2001:db8:ff::2/64
#   relay ns   (tallowgate; giaddrs on lo; stand-in customer links custs.*)
#      eth1            eth2
#       |               |
#      trunk1          trunk2
#   access ns  (qinq_switch: one TAP per customer, tags pushed and popped)
#      tapN ... moved into one client namespace each (dhclient, udhcpc)
#
# Usage in a test:  . "$(dirname "$0")/lib.sh"; tg_init "$1"; tg_lab; ...
# Everything the lab makes is torn down on exit, whatever the exit path.
# Every wait is bounded. Needs root, Kea 2.2, isc-dhcp-client, busybox, jq,
# python3.

set -u

TG_E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Addresses of the lab.
SRV_IP=10.99.0.1
RLY_UP_IP=10.99.0.2
SRV_IP6=2001:db8:ff::1
RLY_UP_IP6=2001:db8:ff::2
GIADDR_100=10.100.0.1
GIADDR_101=10.101.0.1
GIADDR6_100=2001:db8:100::1
GIADDR6_101=2001:db8:101::1
SRV2_IP=10.98.0.1
SRV2_IP6=2001:db8:fe::1
RELAY_MAC=02:7a:00:00:00:01
SITE_ID=lab

TG_PIDS=()
TG_NAMESPACES=()
TG_FAILED=0

tg_log() { printf '# %s\n' "$*" >&2; }

# Marks the test failed and says why; the test goes on.
tg_fail() {
  printf 'FAIL: %s\n' "$*" >&2
  TG_FAILED=1
}
tg_pass() { printf 'ok: %s\n' "$*" >&2; }

# tg_check DESCRIPTION COMMAND...: pass or fail by the command's status.
tg_check() {
  local what=$1
  shift
  if "$@"; then tg_pass "$what"; else tg_fail "$what"; fi
}

# Ends the test: status 0 when no check failed.
tg_finish() {
  if [ "$TG_FAILED" -ne 0 ]; then
    tg_log "scratch files kept in $TG_SCRATCH"
    TG_KEEP_SCRATCH=1
    exit 1
  fi
  exit 0
}

# tg_die MESSAGE: a broken lab, not a broken relay; ends the test at once.
tg_die() {
  printf 'ERROR: %s\n' "$*" >&2
  TG_KEEP_SCRATCH=1
  exit 1
}

# tg_init TALLOWGATE_BINARY: names, scratch folder, teardown trap.
tg_init() {
  [ "$(id -u)" -eq 0 ] || { echo "e2e tests need root" >&2; exit 1; }
  TG_BIN=$(realpath "${1:?usage: $0 TALLOWGATE_BINARY}")
  [ -x "$TG_BIN" ] || { echo "not executable: $TG_BIN" >&2; exit 1; }
  TG_SWITCH=${TG_SWITCH:-$(dirname "$TG_BIN")/tests/qinq_switch}
  [ -x "$TG_SWITCH" ] || { echo "qinq_switch not found at $TG_SWITCH (build target qinq_switch)" >&2; exit 1; }
  local tool
  for tool in kea-dhcp4 kea-dhcp6 dhclient busybox jq python3 ip ss; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh --e2e)" >&2; exit 1; }
  done
  TG_PREFIX=tg$$
  NS_SRV=${TG_PREFIX}srv
  NS_RLY=${TG_PREFIX}rly
  NS_ACC=${TG_PREFIX}acc
  TG_SCRATCH=$(mktemp -d /tmp/tallowgate-e2e.XXXXXX)
  TG_KEEP_SCRATCH=${TG_KEEP_SCRATCH:-0}
  trap tg_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Stops every process the test started (newest first), then removes the
# namespaces. Processes that were forked inside our namespaces (and are
# therefore ours too) are stopped by their ids before the namespace goes.
tg_cleanup() {
  local status=$?
  set +e
  local i pid ns
  for ((i = ${#TG_PIDS[@]} - 1; i >= 0; i--)); do
    tg_stop_pid "${TG_PIDS[i]}"
  done
  for ns in "${TG_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      tg_stop_pid "$pid"
    done
  done
  for ((i = ${#TG_NAMESPACES[@]} - 1; i >= 0; i--)); do
    ip netns del "${TG_NAMESPACES[i]}" 2>/dev/null
  done
  if [ "$status" -eq 0 ] && [ "$TG_KEEP_SCRATCH" = 0 ]; then
    rm -rf "$TG_SCRATCH"
  else
    echo "# scratch: $TG_SCRATCH" >&2
  fi
  exit "$status"
}

# tg_stop_pid PID: SIGTERM, up to 3 s of grace, then SIGKILL.
tg_stop_pid() {
  local pid=$1 deadline
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  deadline=$((SECONDS + 3))
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# tg_wait_until SECONDS COMMAND...: polls until the command succeeds. Every
# limit is multiplied by TG_TIME_SCALE (default 1), for slow machines such as
# the qemu guest.
tg_wait_until() {
  local limit=$1 deadline
  shift
  deadline=$((SECONDS + limit * ${TG_TIME_SCALE:-1}))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# tg_ns NAME: a fresh namespace with lo up and IPv6 DAD off, so addresses
# are usable as soon as they are added.
tg_ns() {
  ip netns add "$1" || tg_die "ip netns add $1"
  TG_NAMESPACES+=("$1")
  ip -n "$1" link set lo up
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
    net.ipv6.conf.all.forwarding=0
}

# tg_in NS COMMAND...: runs a command in a namespace.
tg_in() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# tg_bg NAME NS COMMAND...: starts a background process in a namespace with
# stdout and stderr in $TG_SCRATCH/NAME.out and NAME.err (stdout goes to
# $TG_BG_STDOUT instead when that is set); its PID goes to
# TG_LAST_PID and $TG_SCRATCH/NAME.pid. ip netns exec execs the command, so
# the PID is the command's own.
tg_bg() {
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$@" >"${TG_BG_STDOUT:-$TG_SCRATCH/$name.out}" 2>"$TG_SCRATCH/$name.err" </dev/null &
  TG_LAST_PID=$!
  TG_PIDS+=("$TG_LAST_PID")
  echo "$TG_LAST_PID" >"$TG_SCRATCH/$name.pid"
}

# tg_file_has FILE TEXT: the file contains the fixed text.
tg_file_has() { [ -f "$1" ] && grep -qF -- "$2" "$1"; }

# tg_wait_log FILE TEXT [SECONDS]: waits for the fixed text in a file.
tg_wait_log() {
  tg_wait_until "${3:-10}" tg_file_has "$1" "$2"
}

# ---------------------------------------------------------------- topology

# tg_lab: server, relay and access namespaces with their links.
tg_lab() {
  tg_ns "$NS_SRV"
  tg_ns "$NS_RLY"
  tg_ns "$NS_ACC"

  ip -n "$NS_SRV" link add up0 type veth peer name up1 netns "$NS_RLY" || tg_die "veth up0"
  ip -n "$NS_SRV" addr add $SRV_IP/24 dev up0
  ip -n "$NS_SRV" addr add $SRV_IP6/64 dev up0 nodad
  ip -n "$NS_SRV" link set up0 up
  ip -n "$NS_SRV" route add 10.100.0.0/15 via $RLY_UP_IP
  ip -n "$NS_SRV" -6 route add 2001:db8:100::/47 via $RLY_UP_IP6

  ip -n "$NS_RLY" addr add $RLY_UP_IP/24 dev up1
  ip -n "$NS_RLY" addr add $RLY_UP_IP6/64 dev up1 nodad
  ip -n "$NS_RLY" link set up1 up
  local a
  for a in $GIADDR_100/32 $GIADDR_101/32; do ip -n "$NS_RLY" addr add "$a" dev lo; done
  for a in $GIADDR6_100/128 $GIADDR6_101/128; do ip -n "$NS_RLY" addr add "$a" dev lo nodad; done

  local n
  for n in 1 2; do
    ip -n "$NS_RLY" link add eth$n type veth peer name trunk$n netns "$NS_ACC" || tg_die "veth eth$n"
    ip -n "$NS_RLY" link set eth$n up
    ip -n "$NS_ACC" link set trunk$n up
  done
}

# tg_cust_link NAME: a stand-in for a customer VLAN link in the relay's
# namespace (this kernel has no 802.1Q devices): a veth end of that name, up.
# Its peer lives in the access namespace, so in the relay's namespace the
# link has no parent, like no VLAN link of another downstream interface.
tg_cust_link() {
  local peer=cl$RANDOM
  ip -n "$NS_RLY" link add "$1" type veth peer name "$peer" netns "$NS_ACC" || tg_die "customer link $1"
  ip -n "$NS_ACC" link set "$peer" up
  ip -n "$NS_RLY" link set "$1" up
}

# tg_switch TRUNK PORT...: starts the QinQ switch in the access namespace
# (PORT = TAP=OUTER[.INNER][/TPID]) and waits until its TAPs exist.
tg_switch() {
  local trunk=$1
  shift
  tg_bg "switch-$trunk" "$NS_ACC" "$TG_SWITCH" "$trunk" "$@"
  tg_wait_log "$TG_SCRATCH/switch-$trunk.out" ready 10 || tg_die "qinq_switch on $trunk did not start"
}

# tg_client NAME TAP MAC: namespace $TG_PREFIX-NAME holding the switch's TAP,
# renamed eth0, with the given MAC, up. Sets NS_<NAME>.
tg_client() {
  local name=$1 tap=$2 mac=$3 ns=${TG_PREFIX}$1
  tg_ns "$ns"
  ip -n "$NS_ACC" link set "$tap" netns "$ns" || tg_die "moving $tap into $ns"
  ip -n "$ns" link set "$tap" name eth0
  ip -n "$ns" link set eth0 address "$mac"
  ip -n "$ns" link set eth0 up
  printf -v "NS_${name^^}" '%s' "$ns"
}

# ---------------------------------------------------------------- Kea

# tg_kea4: Kea DHCPv4 in the server namespace, one subnet per giaddr
# (selected by giaddr), leases in memory, debug log with packet contents.
tg_kea4() {
  tg_kea4_server kea4 "$NS_SRV" up0 "$SRV_IP" 100 199
  KEA4_LOG=$TG_SCRATCH/kea/kea4.log
}

# tg_kea4_server NAME NS IFACE ADDR FIRST LAST: a Kea DHCPv4 server named
# NAME (files $TG_SCRATCH/kea/NAME.*) on IFACE/ADDR of NS, leasing hosts
# FIRST to LAST of each customer subnet; two servers with disjoint ranges
# serve the same subnets side by side. TG_KEA4_VALID, TG_KEA4_RENEW and
# TG_KEA4_REBIND set the lease times (seconds; 600, 300, 500 by default).
tg_kea4_server() {
  local name=$1 ns=$2 iface=$3 addr=$4 first=$5 last=$6 dir=$TG_SCRATCH/kea
  mkdir -p "$dir/$name.run"
  cat >"$dir/$name.json" <<EOF
{ "Dhcp4": {
  "interfaces-config": { "interfaces": [ "$iface/$addr" ], "dhcp-socket-type": "udp" },
  "lease-database": { "type": "memfile", "persist": false },
  "valid-lifetime": ${TG_KEA4_VALID:-600}, "renew-timer": ${TG_KEA4_RENEW:-300}, "rebind-timer": ${TG_KEA4_REBIND:-500},
  "subnet4": [
    { "id": 100, "subnet": "10.100.0.0/24", "pools": [ { "pool": "10.100.0.$first - 10.100.0.$last" } ],
      "option-data": [ { "name": "routers", "data": "$GIADDR_100" } ] },
    { "id": 101, "subnet": "10.101.0.0/24", "pools": [ { "pool": "10.101.0.$first - 10.101.0.$last" } ],
      "option-data": [ { "name": "routers", "data": "$GIADDR_101" } ] }
  ],
  "loggers": [ { "name": "kea-dhcp4", "severity": "DEBUG", "debuglevel": 99,
                 "output_options": [ { "output": "$dir/$name.log", "flush": true } ] } ]
} }
EOF
  tg_bg "$name" "$ns" env KEA_PIDFILE_DIR="$dir/$name.run" KEA_LOCKFILE_DIR="$dir/$name.run" \
    kea-dhcp4 -c "$dir/$name.json"
  tg_wait_log "$dir/$name.log" DHCP4_STARTED 15 || tg_die "$name did not start (see $dir)"
}

# tg_kea6: Kea DHCPv6, subnets selected by the Relay-Forward's link-address
# (the VLAN's IPv6 giaddr lies in the subnet), addresses and delegated
# prefixes.
tg_kea6() {
  tg_kea6_server kea6 "$NS_SRV" up0 "$SRV_IP6" 1 11 12
  KEA6_LOG=$TG_SCRATCH/kea/kea6.log
}

# tg_kea6_server NAME NS IFACE ADDR N PD100 PD101: a Kea DHCPv6 server on
# IFACE/ADDR of NS leasing addresses N000 to Nfff of each customer subnet
# and delegating /56s out of 2001:db8:PD100::/40 and 2001:db8:PD101::/40
# for the two customer subnets (PD as two hex digits: 11 is 1100).
tg_kea6_server() {
  local name=$1 ns=$2 iface=$3 addr=$4 n=$5 pd100=$6 pd101=$7 dir=$TG_SCRATCH/kea
  mkdir -p "$dir/$name.run"
  cat >"$dir/$name.json" <<EOF
{ "Dhcp6": {
  "interfaces-config": { "interfaces": [ "$iface/$addr" ] },
  "server-id": { "type": "LL", "persist": false },
  "lease-database": { "type": "memfile", "persist": false },
  "preferred-lifetime": 300, "valid-lifetime": 600, "renew-timer": 150, "rebind-timer": 250,
  "subnet6": [
    { "id": 100, "subnet": "2001:db8:100::/64",
      "pools": [ { "pool": "2001:db8:100::${n}000 - 2001:db8:100::${n}fff" } ],
      "pd-pools": [ { "prefix": "2001:db8:${pd100}00::", "prefix-len": 40, "delegated-len": 56 } ] },
    { "id": 101, "subnet": "2001:db8:101::/64",
      "pools": [ { "pool": "2001:db8:101::${n}000 - 2001:db8:101::${n}fff" } ],
      "pd-pools": [ { "prefix": "2001:db8:${pd101}00::", "prefix-len": 40, "delegated-len": 56 } ] }
  ],
  "loggers": [ { "name": "kea-dhcp6", "severity": "DEBUG", "debuglevel": 99,
                 "output_options": [ { "output": "$dir/$name.log", "flush": true } ] } ]
} }
EOF
  tg_bg "$name" "$ns" env KEA_PIDFILE_DIR="$dir/$name.run" KEA_LOCKFILE_DIR="$dir/$name.run" \
    kea-dhcp6 -c "$dir/$name.json"
  tg_wait_log "$dir/$name.log" DHCP6_STARTED 15 || tg_die "$name did not start (see $dir)"
}

# tg_lab_server2: a second server namespace, for redundant servers, reached
# from the relay over a link of its own:
#   srv2 ns: up2 $SRV2_IP/24, $SRV2_IP6/64  <->  relay ns: up3 10.98.0.2/24, 2001:db8:fe::2/64
tg_lab_server2() {
  NS_SRV2=${TG_PREFIX}srv2
  tg_ns "$NS_SRV2"
  ip -n "$NS_SRV2" link add up2 type veth peer name up3 netns "$NS_RLY" || tg_die "veth up2"
  ip -n "$NS_SRV2" addr add $SRV2_IP/24 dev up2
  ip -n "$NS_SRV2" addr add $SRV2_IP6/64 dev up2 nodad
  ip -n "$NS_SRV2" link set up2 up
  ip -n "$NS_SRV2" route add 10.100.0.0/15 via 10.98.0.2
  ip -n "$NS_SRV2" -6 route add 2001:db8:100::/47 via 2001:db8:fe::2
  ip -n "$NS_RLY" addr add 10.98.0.2/24 dev up3
  ip -n "$NS_RLY" addr add 2001:db8:fe::2/64 dev up3 nodad
  ip -n "$NS_RLY" link set up3 up
}

# tg_scrape FILE: the relay's metrics page (metrics_listen 127.0.0.1:9267
# in the relay's namespace) into FILE.
tg_scrape() {
  ip netns exec "$NS_RLY" python3 -c '
import sys, urllib.request
sys.stdout.write(urllib.request.urlopen("http://127.0.0.1:9267/metrics", timeout=5).read().decode())' >"$1"
}

# tg_metric FILE SERIES: the value of one series of a scraped page, the
# series written exactly as the page writes it, name and labels; "absent"
# when there is no such series. Example:
#   tg_metric page 'tallowgate_routes_installed_total{family="ipv4"}'
tg_metric() {
  awk -v s="$2" 'substr($0, 1, length(s) + 1) == s " " { print $2; found = 1 }
    END { if (!found) print "absent" }' "$1"
}

# ---------------------------------------------------------------- relay

# tg_relay_config FILE [DEBUG] [INTERFACES]: the lab's relay configuration.
# DEBUG is the YAML value of "debug" (default: JSON lines at level debug).
tg_relay_config() {
  local file=$1 debug=${2:-"{level: debug, format: json}"} ifaces=${3:-"[eth1, eth2]"}
  cat >"$file" <<EOF
server_ip: $SRV_IP
server_ipv6: $SRV_IP6
mac: "$RELAY_MAC"
site_id: $SITE_ID
downstream_interfaces: $ifaces
giaddr_map:
  "$GIADDR_100": [custs.100]
  "$GIADDR_101": [custs.101]
giaddr_map_v6:
  "$GIADDR6_100": [custs.100]
  "$GIADDR6_101": [custs.101]
debug: $debug
EOF
}

# tg_relay_start CONFIG [NAME]: starts tallowgate in the relay namespace, its
# standard output in $RELAY_OUT and standard error in $RELAY_ERR (files
# $TG_SCRATCH/NAME.out and .err, NAME defaults to relay); waits until both
# DHCP ports are bound (the last step of start-up before the loop). When the
# array TG_RELAY_WRAP is set, its words come first (env, setpriv ...); each
# must exec the next, so that the PID stays the relay's.
tg_relay_start() {
  local name=${2:-relay}
  tg_bg "$name" "$NS_RLY" ${TG_RELAY_WRAP[@]+"${TG_RELAY_WRAP[@]}"} "$TG_BIN" -c "$1"
  RELAY_PID=$TG_LAST_PID
  RELAY_OUT=$TG_SCRATCH/$name.out
  RELAY_ERR=$TG_SCRATCH/$name.err
  tg_wait_until 10 tg_relay_bound || tg_die "tallowgate did not bind its ports: $(cat "$RELAY_ERR")"
}

tg_relay_bound() {
  kill -0 "$RELAY_PID" 2>/dev/null || return 1
  local socks
  socks=$(ip netns exec "$NS_RLY" ss -Hlunp 2>/dev/null | grep "pid=$RELAY_PID,")
  grep -q ':67 ' <<<"$socks" && grep -q ':547 ' <<<"$socks"
}

# tg_relay_events FILTER: the relay's JSON log lines selected by a jq filter
# (non-JSON lines are skipped), e.g. tg_relay_events 'select(.message=="x")'.
tg_relay_events() {
  jq -cR "fromjson? | $1" "${2:-$RELAY_OUT}"
}

# tg_relay_has_event MESSAGE [JQ-CONDITION]: an event with this message exists.
tg_relay_has_event() {
  local cond=${2:-true}
  [ -n "$(tg_relay_events "select(.message == \"$1\" and ($cond))")" ]
}

# tg_wait_event MESSAGE [JQ-CONDITION] [SECONDS]
tg_wait_event() {
  tg_wait_until "${3:-10}" tg_relay_has_event "$1" "${2:-true}"
}

# tg_relay_stop: SIGTERM and wait (bounded); sets RELAY_STATUS.
tg_relay_stop() {
  kill -TERM "$RELAY_PID" 2>/dev/null
  local deadline=$((SECONDS + 10))
  while kill -0 "$RELAY_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if kill -0 "$RELAY_PID" 2>/dev/null; then
    RELAY_STATUS=timeout
    return 1
  fi
  wait "$RELAY_PID"
  RELAY_STATUS=$?
}

# ---------------------------------------------------------------- clients

# The lease script shared by dhclient and udhcpc: appends the lease facts to
# $TG_LEASE (dhclient -6 reports each IA in a call of its own) and configures
# nothing. When TG_SNAPSHOT_NS is set it first records the routes of that
# namespace in $TG_LEASE.routes, so a test can see the routes as they were
# when the client accepted the lease.
tg_lease_script() {
  local script=$TG_SCRATCH/lease-script.sh
  [ -x "$script" ] && return 0
  cat >"$script" <<'EOF'
#!/bin/sh
event=${reason:-${1:-}}
case $event in
  BOUND|RENEW|REBIND|REBOOT|BOUND6|RENEW6|REBIND6|bound|renew) ;;
  *) exit 0 ;;
esac
if [ -n "${TG_SNAPSHOT_NS:-}" ]; then
  { ip -n "$TG_SNAPSHOT_NS" -4 route show; ip -n "$TG_SNAPSHOT_NS" -6 route show; } >>"$TG_LEASE.routes" 2>&1
fi
env | grep -E '^(reason|interface|new_[a-z0-9_]+|ip|subnet|router|serverid|lease)=' | sort >"$TG_LEASE.tmp"
echo "event=$event" >>"$TG_LEASE.tmp"
cat "$TG_LEASE.tmp" >>"$TG_LEASE"
rm -f "$TG_LEASE.tmp"
exit 0
EOF
  chmod +x "$script"
}

# tg_dhclient NAME NS [-6]: starts dhclient in the foreground on eth0 of a
# client namespace, files in the scratch folder; the lease lands in
# $TG_SCRATCH/NAME.lease. With -6: address and prefix (-N -P), DUID-LL.
tg_dhclient() {
  local name=$1 ns=$2 family=${3:--4} d=$TG_SCRATCH/$1
  tg_lease_script
  mkdir -p "$d"
  printf 'initial-interval 2;\nbackoff-cutoff 4;\ntimeout 60;\n' >"$d/dhclient.conf"
  local -a extra=()
  [ "$family" = -6 ] && extra=(-N -P -D LL)
  tg_bg "$name" "$ns" dhclient "$family" "${extra[@]}" -d -v \
    -sf "$TG_SCRATCH/lease-script.sh" -cf "$d/dhclient.conf" -lf "$d/leases" -pf "$d/pid" \
    -e "TG_LEASE=$TG_SCRATCH/$name.lease" -e "TG_SNAPSHOT_NS=${TG_SNAPSHOT_NS:-}" eth0
}

# tg_udhcpc NAME NS: busybox udhcpc, one lease then exit.
tg_udhcpc() {
  local name=$1 ns=$2
  tg_lease_script
  tg_bg "$name" "$ns" env "TG_LEASE=$TG_SCRATCH/$name.lease" "TG_SNAPSHOT_NS=${TG_SNAPSHOT_NS:-}" \
    busybox udhcpc -f -q -n -t 10 -T 2 -i eth0 -s "$TG_SCRATCH/lease-script.sh"
}

# tg_wait_lease NAME [SECONDS]: waits for NAME's lease file.
tg_wait_lease() {
  tg_wait_until "${2:-20}" test -s "$TG_SCRATCH/$1.lease"
}

# tg_wait_lease6 NAME [SECONDS]: waits until NAME's lease file holds an
# address and a delegated prefix.
tg_wait_lease6() {
  tg_wait_until "${2:-30}" eval "grep -q '^new_ip6_address=' '$TG_SCRATCH/$1.lease' 2>/dev/null &&
    grep -q '^new_ip6_prefix=' '$TG_SCRATCH/$1.lease'"
}

# tg_lease_value NAME KEY: a value from NAME's lease file.
tg_lease_value() {
  sed -n "s/^$2=//p" "$TG_SCRATCH/$1.lease" | head -n1 | tr -d "'"
}

# tg_craft NS ARGS...: the packet crafting helper (tests/e2e/craft.py), run
# in a namespace.
tg_craft() {
  local ns=$1
  shift
  ip netns exec "$ns" python3 "$TG_E2E_DIR/craft.py" "$@"
}

# tg_hex TEXT: the bytes of TEXT as Kea prints them (6c:61:62).
tg_hex() { printf '%s' "$1" | od -An -tx1 | tr -s ' \n' ':' | sed 's/^://; s/:$//'; }

# tg_kea_queries LOG MAC: the packet dumps Kea logged (debug) for the
# queries of the client with this hardware address, options included.
tg_kea_queries() {
  awk -v mac="$2" '
    /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] / { inside = (index($0, "_QUERY_DATA") > 0 && index($0, mac) > 0) }
    inside { print }' "$1"
}

# tg_count_events MESSAGE [JQ-CONDITION]: how many such events were logged.
tg_count_events() {
  tg_relay_events "select(.message == \"$1\" and (${2:-true}))" | wc -l
}

# tg_have_vlan: the kernel can make 802.1Q VLAN links (tried in the relay's
# namespace on eth2, removed at once).
tg_have_vlan() {
  ip -n "$NS_RLY" link add link eth2 name tgvprobe type vlan id 4000 2>/dev/null || return 1
  ip -n "$NS_RLY" link del tgvprobe
}

# tg_client_addr4 NAME NS: configures eth0 of a client namespace as NAME's
# DHCPv4 lease says (address, default route through its router), so that
# what dhclient sends by unicast (a RELEASE to the server) leaves by eth0.
# The router's MAC is the relay's, a static neighbour: this kernel has no
# VLAN link to answer ARP behind the switch's tags.
tg_client_addr4() {
  local name=$1 ns=$2 ip mask router
  ip=$(tg_lease_value "$name" new_ip_address)
  mask=$(tg_lease_value "$name" new_subnet_mask)
  router=$(tg_lease_value "$name" new_routers)
  ip -n "$ns" addr add "$ip/$(python3 -c "import ipaddress,sys; print(ipaddress.ip_network('0.0.0.0/$mask').prefixlen)")" dev eth0 ||
    tg_die "address $ip on $ns"
  ip -n "$ns" neigh replace "${router%% *}" lladdr "$RELAY_MAC" dev eth0 nud permanent
  ip -n "$ns" route replace default via "${router%% *}" dev eth0
}

# tg_dhclient_release NAME NS [-6]: dhclient -r with the files tg_dhclient
# gave NAME: it stops that dhclient (its pid file) and sends a RELEASE for
# the lease in its lease file; output in $TG_SCRATCH/NAME.release.
tg_dhclient_release() {
  local name=$1 ns=$2 family=${3:--4} d=$TG_SCRATCH/$1
  local -a extra=()
  [ "$family" = -6 ] && extra=(-N -P -D LL)
  timeout $((20 * ${TG_TIME_SCALE:-1})) ip netns exec "$ns" dhclient "$family" "${extra[@]}" -r -v \
    -sf "$TG_SCRATCH/lease-script.sh" -cf "$d/dhclient.conf" -lf "$d/leases" -pf "$d/pid" \
    -e "TG_LEASE=$TG_SCRATCH/$name.lease" eth0 >"$TG_SCRATCH/$name.release" 2>&1
}

# tg_cust_stack IFACE OUTER INNER...: customer links stacked as the relay
# expects them on IFACE (custs.OUTER.INNER on custs.OUTER on IFACE), for
# the checks that follow a link's parents, on a kernel without 802.1Q:
# IFACE is remade as a veth whose peer, custs.OUTER, is the trunk (a veth
# names its peer as parent), and each custs.OUTER.INNER is a macvlan on it.
# The switch then runs in the relay's namespace on custs.OUTER
# (tg_switch_on custs.OUTER ...).
tg_cust_stack() {
  local iface=$1 outer=$2 inner
  shift 2
  ip -n "$NS_RLY" link del "$iface" 2>/dev/null
  ip -n "$NS_RLY" link add "$iface" type veth peer name "custs.$outer" || tg_die "veth $iface"
  ip -n "$NS_RLY" link set "$iface" up
  ip -n "$NS_RLY" link set "custs.$outer" up
  for inner in "$@"; do
    ip -n "$NS_RLY" link add link "custs.$outer" name "custs.$outer.$inner" type macvlan mode bridge ||
      tg_die "macvlan custs.$outer.$inner"
    ip -n "$NS_RLY" link set "custs.$outer.$inner" up
  done
}

# tg_switch_on TRUNK PORT...: tg_switch on a trunk in the relay's namespace
# (tg_cust_stack); its TAPs are moved to the access namespace, where
# tg_client finds them.
tg_switch_on() {
  local trunk=$1 port
  shift
  tg_bg "switch-$trunk" "$NS_RLY" "$TG_SWITCH" "$trunk" "$@"
  tg_wait_log "$TG_SCRATCH/switch-$trunk.out" ready 10 || tg_die "qinq_switch on $trunk did not start"
  for port in "$@"; do
    ip -n "$NS_RLY" link set "${port%%=*}" netns "$NS_ACC" || tg_die "moving ${port%%=*}"
  done
}
