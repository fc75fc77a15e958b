#!/bin/bash
# Runs one command as root inside a small qemu guest whose kernel has 802.1Q
# VLAN links, and returns its output and exit status.
#
#   scripts/vm-run.sh [--timeout SECONDS] [--share DIR]... [--env NAME=VALUE]...
#                     [--] COMMAND [ARG]...
#   scripts/vm-run.sh --prepare     only fill the cache (kernel, initramfs)
#
# The guest runs Debian's generic kernel (fetched with apt-get download and
# unpacked into the cache, nothing is installed into /boot) with a busybox
# initramfs. It sees the host's /usr and /etc read-only over 9p, so it runs the
# host's own bash, iproute2 and host-built binaries with their libraries, and
# the repository (plus every --share DIR and the current folder) read-write at
# the same path. /tmp, /run, /var and /root are empty tmpfs. No network card.
#
# The command runs in the current folder, with TALLOWGATE_VM=1 in its
# environment (tests that need 802.1Q links fail there instead of skipping).
# Its standard output and error come back on this script's standard output;
# the exit status is the command's, 124 when the guest did not finish within
# the timeout (default 600 s), 125 when the guest failed before or around
# the command (its console is shown).
# qemu is ended by its PID on every way out.
#
# Cache: $TALLOWGATE_VM_CACHE, default build-vm/ in the repository (ignored
# by git); it is reused as long as it is there. Remove it to pick up a newer
# kernel. Needs qemu-system-x86 and xz-utils (scripts/install-deps.sh --vm).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${TALLOWGATE_VM_CACHE:-$repo/build-vm}
limit=600
prepare_only=false
shares=("$repo")
envs=()

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit "${1:-2}"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --timeout) limit=${2:?}; shift 2 ;;
    --share) shares+=("$(cd "${2:?}" && pwd)"); shift 2 ;;
    --env) case "${2:-}" in *=*) envs+=("$2") ;; *) usage ;; esac; shift 2 ;;
    --prepare) prepare_only=true; shift ;;
    -h|--help) usage 0 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
case "$limit" in ''|*[!0-9]*) echo "vm-run: --timeout wants whole seconds" >&2; exit 2 ;; esac
if ! $prepare_only && [ $# -eq 0 ]; then usage; fi

say() { echo "vm-run: $*" >&2; }

# Modules the guest loads, in an order that satisfies their dependencies
# (completed from modules.dep below): 802.1Q VLAN links, veth and dummy
# links, and 9p over virtio for the shared folders.
wanted_modules="virtio_pci 9pnet_virtio 9p 8021q veth dummy"

# Fills $cache/kernel: vmlinux (the decompressed ELF: booted through its
# PVH entry, it starts seconds sooner than the XZ bzImage), base.cpio (the
# initramfs less its /init: busybox and the modules) and busybox.
prepare() {
  [ -s "$cache/kernel/vmlinux" ] && [ -s "$cache/kernel/base.cpio" ] && [ -x "$cache/kernel/busybox" ] && return 0
  for tool in qemu-system-x86_64 xz apt-get dpkg-deb; do
    command -v "$tool" >/dev/null || { say "$tool is missing: run scripts/install-deps.sh --vm"; return 1; }
  done
  say "preparing the guest kernel in $cache (once)"
  local work="$cache/work.$$"
  rm -rf "$work"
  mkdir -p "$work/deb" "$work/root"
  # apt drops privileges to _apt for downloads; let it write here.
  chmod 0777 "$work/deb"
  # The ABI version in the package name changes with Debian's updates: let
  # the meta-package name the current image.
  apt-get update -qq
  local image
  image=$(apt-cache depends linux-image-amd64 | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ {print $2; exit}')
  [ -n "$image" ] || { say "cannot resolve linux-image-amd64"; return 1; }
  (cd "$work/deb" && apt-get download -qq "$image" busybox-static)
  dpkg-deb -x "$work/deb/${image}"_*.deb "$work/k"
  dpkg-deb -x "$work/deb"/busybox-static_*.deb "$work/bb"
  local bb="$work/bb/bin/busybox" version="${image#linux-image-}"
  local moddir="$work/k/lib/modules/$version"
  [ -d "$moddir" ] || { say "no modules for $version in $image"; return 1; }

  # The decompressed kernel: the XZ stream that follows the setup code.
  local vmlinuz="$work/k/boot/vmlinuz-$version" offset
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
  [ -n "$offset" ] || { say "$vmlinuz holds no XZ stream"; return 1; }
  tail -c +$((offset + 1)) "$vmlinuz" | xz -dc --single-stream > "$work/vmlinux"
  [ "$(head -c 4 "$work/vmlinux" | od -An -c | tr -d ' ')" = '177ELF' ] || { say "no ELF kernel in $vmlinuz"; return 1; }

  # The package ships no modules.dep.
  "$bb" depmod -b "$work/k" "$version"
  local order=() seen=" "
  add_module() {  # path relative to $moddir; dependencies first
    case "$seen" in *" $1 "*) return ;; esac
    local deps dep
    deps=$(awk -v m="$1:" '$1 == m {$1 = ""; print}' "$moddir/modules.dep")
    for dep in $deps; do add_module "$dep"; done
    seen="$seen$1 "
    order+=("$1")
  }
  local name path
  for name in $wanted_modules; do
    path=$(awk -v n="$name" -F: '{m = $1; sub(/.*\//, "", m); sub(/\.ko.*/, "", m); gsub(/-/, "_", m)} m == n {print $1; exit}' "$moddir/modules.dep")
    [ -n "$path" ] || { say "module $name is not in $image"; return 1; }
    add_module "$path"
  done

  local root="$work/root"
  mkdir -p "$root/tg/modules"
  cp "$bb" "$root/tg/busybox"
  local i=0 m
  for m in "${order[@]}"; do
    i=$((i + 1))
    cp "$moddir/$m" "$root/tg/modules/$(printf '%02d' $i)-$(basename "$m")"
  done
  (cd "$root" && find . | sort | "$bb" cpio -o -H newc > "$work/base.cpio") 2>/dev/null
  cp "$bb" "$work/busybox"
  rm -rf "$cache/kernel"
  mkdir -p "$cache/kernel"
  mv "$work/vmlinux" "$work/base.cpio" "$work/busybox" "$cache/kernel/"
  echo "$image" > "$cache/kernel/image"
  rm -rf "$work"
}

# The guest's /init: mounts, modules, shares, then /tg/run/cmd.sh (written by
# the host for each run); its status goes to /tg/run/status. It is packed
# for each run and appended to the cached base.cpio (the kernel unpacks
# concatenated archives in turn), so a change here needs no new cache.
write_init() {
  cat <<'EOF'
#!/tg/busybox sh
bb=/tg/busybox
fail() { echo "vm-run guest: $*" > /dev/ttyS0; $bb poweroff -f; }
$bb mkdir -p /proc /sys /dev /tmp /run /var /root /usr /etc
$bb mount -t proc proc /proc
$bb mount -t sysfs sysfs /sys
$bb mount -t devtmpfs devtmpfs /dev
for m in /tg/modules/*.ko*; do $bb insmod "$m" || fail "insmod $m"; done
$bb mkdir -p /tg/run
opts=trans=virtio,version=9p2000.L,msize=262144
$bb mount -t 9p -o $opts tgrun /tg/run || fail "mount of the run folder"
# Read-only and cached: the host does not change them during a run.
$bb mount -t 9p -o $opts,ro,cache=loose tgusr /usr || fail "mount /usr"
$bb mount -t 9p -o $opts,ro,cache=loose tgetc /etc || fail "mount /etc"
# Debian's merged /usr.
for d in bin sbin lib lib32 lib64 libx32; do
  [ -e /usr/$d ] && $bb ln -s usr/$d /$d
done
for d in /tmp /run /var /root; do $bb mount -t tmpfs -o mode=0755 tmpfs $d; done
$bb chmod 1777 /tmp
# After the tmpfs mounts, so that a folder under /tmp stays visible.
while read -r tag path; do
  $bb mkdir -p "$path"
  $bb mount -t 9p -o $opts "$tag" "$path" || fail "mount $path"
done < /tg/run/shares
$bb mkdir -p /dev/pts /dev/shm /var/tmp /var/lib /var/log /run/lock
$bb chmod 1777 /var/tmp /dev/shm
$bb ln -s /run /var/run
$bb mount -t devpts devpts /dev/pts
$bb mount -t tmpfs tmpfs /dev/shm
$bb hostname tallowgate-vm
$bb ip link set lo up
# Output goes to the second serial port as it is written, without \r.
$bb stty -F /dev/ttyS1 raw -echo 2>/dev/null
/usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin HOME=/root TERM=dumb LANG=C.UTF-8 TALLOWGATE_VM=1 \
  /usr/bin/bash /tg/run/cmd.sh > /dev/ttyS1 2>&1 < /dev/null
echo $? > /tg/run/status.tmp && $bb mv /tg/run/status.tmp /tg/run/status
$bb sync
$bb poweroff -f
EOF
}

mkdir -p "$cache"
prepare || { rm -rf "$cache/work.$$"; say "could not prepare the guest kernel"; exit 125; }
$prepare_only && exit 0

run=$(mktemp -d "${TMPDIR:-/tmp}/tallowgate-vm.XXXXXX")
runner_pid=""
finish() {
  # qemu by its PID (from its pid file: the process under timeout), then the
  # timeout process, then the scratch folder.
  local pid
  pid=$(cat "$run/qemu.pid" 2>/dev/null || true)
  case "$(cat "/proc/$pid/comm" 2>/dev/null)" in qemu-system*) ;; *) pid="" ;; esac
  for p in $pid $runner_pid; do
    if kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null || true
      for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$run"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The command, run by the guest's bash in the current folder.
cwd=$(pwd)
case "$cwd/" in "$repo"/*) ;; *) shares+=("$cwd") ;; esac
{
  echo 'set -e'
  for e in "${envs[@]+"${envs[@]}"}"; do printf 'export %q\n' "$e"; done
  printf 'cd %q\n' "$cwd"
  printf 'set +e\n'
  printf 'exec'; printf ' %q' "$@"; printf '\n'
} > "$run/cmd.sh"

# The initramfs: the cached base and this script's /init.
mkdir "$run/initroot"
write_init > "$run/initroot/init"
chmod 0755 "$run/initroot/init"
(cd "$run/initroot" && echo init | "$cache/kernel/busybox" cpio -o -H newc > "$run/init.cpio") 2>/dev/null
cat "$cache/kernel/base.cpio" "$run/init.cpio" > "$run/initramfs.cpio"
rm -r "$run/initroot" "$run/init.cpio"

share_args=()
i=0
: > "$run/shares"
for s in "${shares[@]}"; do
  case "$s" in *[[:space:]]*|*,*) say "cannot share a path with spaces or commas: $s"; exit 2 ;; esac
  i=$((i + 1))
  share_args+=(-virtfs "local,path=$s,mount_tag=tgshare$i,security_model=none")
  echo "tgshare$i $s" >> "$run/shares"
done

# TCG: this machine has no KVM. One CPU; the guest's CPU model lacks some of
# the host's instructions, so the binaries it runs must not be built with
# -march=native.
timeout -k 10 "$limit" qemu-system-x86_64 \
  -machine pc,accel=tcg -cpu max -smp 1 -m 1024 \
  -nodefaults -display none -no-reboot -monitor none \
  -kernel "$cache/kernel/vmlinux" -initrd "$run/initramfs.cpio" \
  -append 'console=ttyS0 panic=-1 quiet loglevel=3' \
  -serial "file:$run/console.log" -serial stdio \
  -virtfs "local,path=$run,mount_tag=tgrun,security_model=none" \
  -virtfs "local,path=/usr,mount_tag=tgusr,security_model=none,readonly=on" \
  -virtfs "local,path=/etc,mount_tag=tgetc,security_model=none,readonly=on" \
  "${share_args[@]}" \
  -pidfile "$run/qemu.pid" < /dev/null &
runner_pid=$!
set +e
wait "$runner_pid"
rc=$?
set -e
runner_pid=""

if [ -f "$run/status" ]; then
  exit "$(cat "$run/status")"
fi
if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
  say "the guest did not finish within $limit s; its console:"
  rc=124
else
  say "the guest stopped without a result (qemu status $rc); its console:"
  rc=125
fi
tail -n 40 "$run/console.log" >&2 || true
exit "$rc"
