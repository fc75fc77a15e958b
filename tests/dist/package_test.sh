#!/bin/bash
# The Debian package as an operator receives it: built with cpack from a
# configured and built tree, then its control data, its file list and its
# files inspected, the unit verified by systemd-analyze and the sysusers
# snippet by systemd-sysusers (both where installed).
#   usage: package_test.sh BUILD_DIR SOURCE_DIR
set -u

build=$(realpath "${1:?usage: $0 BUILD_DIR SOURCE_DIR}")
src=$(realpath "${2:?usage: $0 BUILD_DIR SOURCE_DIR}")
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
scratch=$(mktemp -d /tmp/tallowgate-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

failed=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failed=1; }
check() {
  local what=$1
  shift
  if "$@"; then printf 'ok: %s\n' "$what" >&2; else fail "$what"; fi
}

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; echo "cpack failed" >&2; exit 1; }
debs=("$scratch"/out/tallowgate_*.deb)
[ -f "${debs[0]}" ] || { echo "no .deb in $scratch/out" >&2; exit 1; }
deb=${debs[0]}

# Control data.
info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
check "package name" test "$(field Package)" = tallowgate
version=$(sed -n 's/^project(tallowgate VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
check "version $version" test "$(field Version)" = "$version"
check "architecture of this machine" test "$(field Architecture)" = "$(dpkg --print-architecture)"
# shlibdeps found the libraries the program links.
for lib in libc6 libstdc++6 libpcap0.8 libyaml-cpp libmnl0 libfmt libmicrohttpd12; do
  check "Depends names $lib" grep -q "$lib" <<<"$(field Depends)"
done
# The metrics endpoint is libmicrohttpd's: no other HTTP server comes along.
for lib in libcivetweb libprometheus-cpp-pull; do
  check "Depends does not name $lib" bash -c '! grep -q "$1" <<<"$2"' _ "$lib" "$(field Depends)"
done
for script in postinst prerm postrm; do
  check "control archive has $script" grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info"
done
# The configuration is the operator's to write; the one file in /etc names
# the routes' protocol for iproute2, kept across upgrades as a conffile.
check "the one conffile is /etc/iproute2/rt_protos.d/tallowgate.conf" \
  test "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" = /etc/iproute2/rt_protos.d/tallowgate.conf

# File list: path, mode, owner.
listing=$(dpkg-deb -c "$deb")
has_file() {
  local mode=$1 path=$2
  grep -qE "^$mode root/root +[0-9]+ [0-9-]+ [0-9:]+ \\.$path\$" <<<"$listing"
}
check "/usr/sbin/tallowgate, executable" has_file -rwxr-xr-x /usr/sbin/tallowgate
for f in /lib/systemd/system/tallowgate.service /usr/share/man/man8/tallowgate.8.gz \
  /usr/share/man/man5/tallowgate.yaml.5.gz /usr/share/doc/tallowgate/examples/tallowgate.yaml \
  /usr/share/doc/tallowgate/grafana/tallowgate.json \
  /usr/share/bash-completion/completions/tallowgate /usr/share/zsh/vendor-completions/_tallowgate \
  /usr/share/fish/vendor_completions.d/tallowgate.fish /usr/lib/sysusers.d/tallowgate.conf \
  /usr/lib/modules-load.d/tallowgate.conf /etc/iproute2/rt_protos.d/tallowgate.conf; do
  check "$f" has_file -rw-r--r-- "$f"
done
check "/etc/tallowgate/ exists and holds no file" \
  bash -c 'grep -q " \./etc/tallowgate/\$" <<<"$1" && ! grep -q " \./etc/tallowgate/." <<<"$1"' _ "$listing"
check "nothing under /usr/local, nothing from the tests or benchmarks" \
  bash -c '! grep -Eq "\./usr/local|_test|_bench|qinq_switch" <<<"$1"' _ "$listing"

root=$scratch/root
dpkg-deb -x "$deb" "$root"

# The program in the package runs, and its completion script is the one
# it writes.
check "packaged program prints its version" \
  test "$("$root/usr/sbin/tallowgate" version)" = "tallowgate $version"
check "bash completion is the program's own" \
  cmp -s "$root/usr/share/bash-completion/completions/tallowgate" <("$root/usr/sbin/tallowgate" completion bash)
check "example configuration is dist/tallowgate.example.yaml" \
  cmp -s "$root/usr/share/doc/tallowgate/examples/tallowgate.yaml" "$src/dist/tallowgate.example.yaml"
check "Grafana dashboard is dist/grafana/tallowgate.json" \
  cmp -s "$root/usr/share/doc/tallowgate/grafana/tallowgate.json" "$src/dist/grafana/tallowgate.json"
for script in postinst prerm postrm; do
  check "$script is valid sh" sh -n "$src/dist/debian/$script"
done

# iproute2 reads the protocol name: its one entry is 200 tallowgate, and
# where this is root, a route added in a scratch namespace with "proto
# tallowgate" is listed under that name and found by its number (the file is mounted
# over the system's rt_protos.d for that command alone).
protos=$root/etc/iproute2/rt_protos.d/tallowgate.conf
check "rt_protos.d/tallowgate.conf names 200 tallowgate, nothing else" \
  test "$(grep -v '^#' "$protos" | xargs)" = "200 tallowgate"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && [ -d /etc/iproute2/rt_protos.d ]; then
  named=$(unshare -mn sh -c 'mount --bind "$1" /etc/iproute2/rt_protos.d && ip link set lo up &&
    ip route add 192.0.2.1/32 dev lo proto tallowgate && ip route show && ip route show proto 200' \
    _ "$root/etc/iproute2/rt_protos.d" 2>&1)
  check "ip knows proto tallowgate as 200${named:+: $named}" \
    test "$named" = "$(printf '192.0.2.1 dev lo proto tallowgate scope link \n192.0.2.1 dev lo scope link ')"
else
  echo "skipped: the protocol name through ip (needs root, unshare and /etc/iproute2/rt_protos.d)" >&2
fi

# Manual pages render without warnings, and the configuration manual
# documents every key the program reads.
if command -v man >/dev/null; then
  for page in man8/tallowgate.8.gz man5/tallowgate.yaml.5.gz; do
    warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page" 2>&1 >/dev/null)
    check "$page renders without warnings${warnings:+: $warnings}" test -z "$warnings"
  done
else
  echo "skipped: man is not installed" >&2
fi
manual=$(zcat "$root/usr/share/man/man5/tallowgate.yaml.5.gz")
keys=$(grep -oE '// "[a-z0-9_]+"' "$src/src/config/config.h" | tr -d '/" ')
check "config.h names its keys" test -n "$keys"
for key in $keys; do
  check "tallowgate.yaml(5) documents $key" grep -qE "^\\.BR $key " <<<"$manual"
done

# The unit, by systemd's own reader. Offline, so this needs no running
# systemd; only ExecStart is pointed at the packaged program.
unit=$root/lib/systemd/system/tallowgate.service
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$scratch/unit"
  sed "s#^ExecStart=/usr/sbin/tallowgate #ExecStart=$root/usr/sbin/tallowgate #" "$unit" \
    >"$scratch/unit/tallowgate.service"
  # verify only warns about an unknown or misspelt key: any output fails.
  verify=$(systemd-analyze verify --man=no "$scratch/unit/tallowgate.service" 2>&1)
  check "systemd-analyze verify passes, silently${verify:+: $verify}" test $? -eq 0 -a -z "$verify"
else
  echo "skipped: systemd-analyze is not installed" >&2
fi
unit_value() { sed -n "s/^$1=//p" "$unit"; }
check "runs as the tallowgate user" test "$(unit_value User)" = tallowgate
check "its state directory is /var/lib/tallowgate" test "$(unit_value StateDirectory)" = tallowgate
check "Type=notify with a watchdog" test "$(unit_value Type)/$(unit_value WatchdogSec)" = notify/30s
for key in AmbientCapabilities CapabilityBoundingSet; do
  check "$key is exactly CAP_NET_RAW CAP_NET_ADMIN CAP_NET_BIND_SERVICE" \
    test "$(unit_value "$key" | tr ' ' '\n' | sort | xargs)" = "CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_NET_RAW"
done
if command -v systemd-sysusers >/dev/null; then
  check "sysusers snippet creates the tallowgate user" \
    bash -c 'systemd-sysusers --root="$1" --dry-run 2>&1 | grep -q "Creating user .tallowgate."' _ "$root"
else
  echo "skipped: systemd-sysusers is not installed" >&2
fi

exit "$failed"
