#!/bin/bash
# DHCPv4 faults: a malformed client payload, replies the relay must not or
# cannot deliver, an unreachable server, and a standard output nobody reads.
# The relay logs what it should and keeps relaying.
#   usage: test_dhcpv4_faults.sh TALLOWGATE_BINARY
. "$(dirname "$0")/lib.sh"
tg_init "$1"

tg_lab
tg_kea4
tg_cust_link custs.100.200
tg_switch trunk1 tap0=100.200/88a8
tg_client c100 tap0 02:00:00:00:01:00
tg_relay_config "$TG_SCRATCH/relay.yaml"

# ---- run 1: bad input from either side
tg_relay_start "$TG_SCRATCH/relay.yaml" relay1

# A tagged DHCP frame whose payload (100 bytes) is shorter than a DHCPv4
# header: a warn event from the loop, nothing forwarded.
tg_craft "$NS_ACC" frame4 trunk1 100.200 --tpid 0x88a8 --payload-len 100
tg_check "malformed payload: warn event with the parse error" tg_wait_event "Error handling client packet" \
  '.level == "warn" and .vlan == "100.200" and (.error | startswith("parsing DHCPv4: "))'
tg_check "malformed payload: nothing forwarded" \
  test "$(tg_count_events "Forwarded DHCPv4 to server")" = 0

# A well-formed OFFER for 100.200 from an address that is not the server's:
# dropped without a word. The reply without option 82 sent after it from the
# server is handled after it (one queue, one loop), so once its warning is
# there the first datagram has been dealt with.
ip -n "$NS_SRV" addr add 10.99.0.3/24 dev up0
tg_craft "$NS_SRV" reply4 "$RLY_UP_IP" --src 10.99.0.3
tg_craft "$NS_SRV" reply4 "$RLY_UP_IP" --src "$SRV_IP" --no-relay-info
tg_check "reply without option 82: warn event" tg_wait_event "DHCPv4 reply missing relay info" '.level == "warn"'
tg_check "reply from another address: no event" \
  test "$(tg_count_events "Received DHCPv4 server reply")" = 0
tg_check "reply from another address: nothing sent to the customer" \
  test -z "$(grep '^down tap0 .* type 0800' "$TG_SCRATCH/switch-trunk1.err")"

# A reply whose circuit ID names an interface that is not a downstream one.
tg_craft "$NS_SRV" reply4 "$RLY_UP_IP" --src "$SRV_IP" --circuit "$SITE_ID/eth9/custs.100.200"
tg_check "reply for eth9: warn event naming the interface" tg_wait_event \
  "Reply names an interface that is not a downstream interface, dropped" '.level == "warn" and .interface == "eth9"'

# Still relaying after all that.
tg_udhcpc c100a "$NS_C100"
tg_check "a client still gets its lease after the faults" tg_wait_lease c100a
tg_relay_stop

# ---- run 2: the server cannot be reached (no route to it)
sed "s/^server_ip: .*/server_ip: 198.51.100.1/" "$TG_SCRATCH/relay.yaml" >"$TG_SCRATCH/unreachable.yaml"
tg_relay_start "$TG_SCRATCH/unreachable.yaml" relay2
tg_dhclient c100b "$NS_C100"
# dhclient retransmits every few seconds; two failures show the loop went on.
tg_check "send errors logged at warn, the loop goes on" tg_wait_until 20 eval \
  '[ "$(tg_count_events "Error handling client packet" ".level == \"warn\" and (.error | startswith(\"forwarding to server: \"))")" -ge 2 ]'
tg_check "relay still running" kill -0 "$RELAY_PID"
tg_relay_stop
tg_stop_pid "$(cat "$TG_SCRATCH/c100b.pid")"

# ---- run 3: standard output is a FIFO that nobody reads, full from the start
fifo=$TG_SCRATCH/stdout.fifo
mkfifo "$fifo"
# Holds the FIFO open (so the relay's open does not wait for a reader),
# shrinks its buffer to one page and fills it.
tg_bg fifo-holder "$NS_RLY" python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
fcntl.fcntl(fd, 1031, 4096)  # F_SETPIPE_SZ
try:
    while True:
        os.write(fd, b"x" * 512)
except BlockingIOError:
    pass
print("full", flush=True)
time.sleep(600)' "$fifo"
tg_wait_log "$TG_SCRATCH/fifo-holder.out" full 10 || tg_die "FIFO holder did not start"
TG_BG_STDOUT=$fifo tg_relay_start "$TG_SCRATCH/relay.yaml" relay3
tg_udhcpc c100c "$NS_C100"
tg_check "stdout blocked: a client still gets its lease" tg_wait_lease c100c
tg_check "stdout blocked: relay still running" kill -0 "$RELAY_PID"
tg_relay_stop
tg_check "stdout blocked: SIGTERM still ends the relay with status 0 (got $RELAY_STATUS)" test "$RELAY_STATUS" = 0

tg_finish
