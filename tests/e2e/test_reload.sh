#!/bin/bash
# SIGHUP reloads the logging settings: from debug: false (console, warn) to
# JSON lines at level debug; then a file without "mac" is refused and the
# logging stays unchanged.
#   usage: test_reload.sh TALLOWGATE_BINARY
. "$(dirname "$0")/lib.sh"
tg_init "$1"

tg_lab
tg_kea4
tg_cust_link custs.100.200
tg_switch trunk1 tap0=100.200/88a8
tg_client c100 tap0 02:00:00:00:01:00

conf=$TG_SCRATCH/relay.yaml
tg_relay_config "$conf" false
tg_relay_start "$conf"

# lines_after FILE N: lines from line N+1 on.
lines_after() { tail -n "+$(($2 + 1))" "$1"; }
# all_json: every line on stdin is a JSON object.
all_json() { jq -e 'type == "object"' >/dev/null 2>&1; }

tg_relay_config "$conf" "{format: json, level: debug}"
mark=$(wc -l <"$RELAY_OUT")
kill -HUP "$RELAY_PID"
tg_check "reload announced in JSON" tg_wait_event "Logging configuration reloaded" '.level == "info"'
tg_check "SIGHUP notice not written at the old level (warn)" \
  test "$(tg_count_events "Received SIGHUP, reloading configuration...")" = 0

tg_udhcpc c100a "$NS_C100"
tg_check "lease after the reload" tg_wait_lease c100a
tg_check "debug events follow the reload" tg_wait_event "Received DHCPv4 client request" '.level == "debug"'
tg_check "every line after the reload is JSON" all_json < <(lines_after "$RELAY_OUT" "$mark" | sed -n '/Logging configuration reloaded/,$p')

# Drop "mac": the file does not validate; the error goes out with the
# current settings and nothing changes.
sed -i '/^mac:/d' "$conf"
kill -HUP "$RELAY_PID"
tg_check "refused reload: error event naming mac" tg_wait_event "Failed to reload configuration" \
  '.level == "error" and (.error | contains("mac is required"))'
mark=$(wc -l <"$RELAY_OUT")
tg_udhcpc c100b "$NS_C100"
tg_check "lease after the refused reload" tg_wait_lease c100b
tg_check "still JSON at level debug after the refused reload" tg_wait_until 10 eval \
  '[ -n "$(lines_after "$RELAY_OUT" "$mark" | jq -cR "fromjson? | select(.message == \"Received DHCPv4 client request\")")" ]'
tg_check "every line after the refused reload is JSON" all_json < <(lines_after "$RELAY_OUT" "$mark")
tg_check "relay still running" kill -0 "$RELAY_PID"

tg_finish
