#!/bin/sh
# Installs every Debian package that building and testing tallowgate needs.
# Idempotent: packages already present are left alone. Run as root.
#   scripts/install-deps.sh          build and unit-test packages
#   scripts/install-deps.sh --e2e    also the DHCP peers of the end-to-end tests
#                                    and what --vm installs
#   scripts/install-deps.sh --vm     qemu and xz for the guest of scripts/vm-run.sh
set -eu

packages="build-essential cmake pkg-config libpcap-dev libyaml-cpp-dev libmnl-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev iproute2 python3 dpkg-dev file man-db systemd libsystemd-dev
  prometheus-cpp-dev libprometheus-cpp-core1.0 libmicrohttpd-dev"
vm="qemu-system-x86 xz-utils"
case "${1:-}" in
  # prometheus brings promtool, which checks the metrics exposition.
  --e2e) packages="$packages kea-dhcp4-server kea-dhcp6-server isc-dhcp-client busybox jq zsh fish prometheus $vm" ;;
  --vm) packages="$packages $vm" ;;
esac

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Kea's packages start their services on install; keep them stopped.
printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d.tallowgate
if [ ! -e /usr/sbin/policy-rc.d ]; then
  cp /usr/sbin/policy-rc.d.tallowgate /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
rm -f /usr/sbin/policy-rc.d.tallowgate
apt-get install -y -qq --no-install-recommends $missing
