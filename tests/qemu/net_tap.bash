# The set-up the network checks (53-net-peers ... 57-net-hostile) share: sourced by them, not
# a check of its own (run-tests takes only *.sh). Run as a program with --inner, it is the
# first step inside a private network namespace (see net_tap_run).
#
#   NET_USER_ARGS, NET_TAP_ARGS  QEMU arguments for the guest's card on QEMU's user network
#                                (10.0.2.2 is the host's 127.0.0.1) or on tap0 (10.0.2.2 is
#                                the host's end of the tap)
#   net_tap_why_not              prints why no tap can be made here and succeeds, or fails
#                                silently where one can
#   net_tap_run SCRIPT ARGS...   runs `bash SCRIPT --tap-inner ARGS...` in a private network
#                                namespace with lo up and tap0 up as 10.0.2.2/24
#   NET_TAP_INNER                in a check so run again (its own arguments `--tap-inner DIR`,
#                                seen here when it sources this file): DIR; else empty
#   net_tap_skipped LABEL        prints "LABEL: skipped (why)" and succeeds where no tap can be
#                                made here; fails silently where one can
#   net_peer_started FILE PID LOG WHO
#                                waits up to 20 s for the host peer PID to write FILE; fails
#                                (the peer stopped, its LOG shown) if it does not
#   net_disk DISK LINUX PROGRAM [MIB]
#                                DISK: a copy of the root image (grown to MIB MiB if given)
#                                with PROGRAM as /opt/<its name> and, as /root/.profile, the
#                                lines on stdin and "exit 0" (after the address set-up Linux
#                                needs when LINUX is not empty)
#   net_boot LINUX TIMEOUT DISK LOG QEMU-ARGS...
#                                boots talvex (Debian's Linux through linux-qemu when LINUX is
#                                not empty: $LINUX_QEMU, else ../shared/tools or
#                                ../../shared/tools) on DISK until the first process ends,
#                                its console in LOG
#   net_console LOG              the console without colour codes, carriage returns and ^D

# shellcheck shell=bash disable=SC2034,SC2054
NET_TAP_HELPER=$(realpath "${BASH_SOURCE[0]}")
NET_USER_ARGS=(-netdev user,id=n0 -device virtio-net-pci,netdev=n0)
NET_TAP_ARGS=(-netdev tap,id=n0,ifname=tap0,script=no,downscript=no
  -device virtio-net-pci,netdev=n0)

net_tap_why_not() {
  if [ ! -c /dev/net/tun ]; then
    echo "no /dev/net/tun on this machine"
  elif ! unshare -n true 2>/dev/null; then
    echo "no private network namespace can be made here"
  else
    return 1
  fi
}

net_tap_run() {
  unshare -n bash "$NET_TAP_HELPER" --inner "$@"
}

NET_TAP_INNER=""
if [ "${1:-}" = --tap-inner ]; then NET_TAP_INNER=${2:?}; fi

net_tap_skipped() {
  local why
  why=$(net_tap_why_not) || return 1
  echo "$1: skipped ($why)"
}

net_peer_started() {
  local file=$1 pid=$2 log=$3 who=$4
  for _ in $(seq 200); do
    [ -s "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$file" ] && return 0
  echo "$who: the host peer did not start: $(cat "$log")" >&2
  kill "$pid" 2>/dev/null || true
  return 1
}

net_disk() {
  local disk=$1 linux=$2 program=$3 mib=${4:-} name
  name=$(basename "$program")
  cp --sparse=always "$BUILD/root.img" "$disk"
  if [ -n "$mib" ]; then
    truncate -s "${mib}M" "$disk"
    resize2fs -f "$disk" >/dev/null 2>&1
  fi
  {
    if [ -n "$linux" ]; then
      echo "ip link set lo up; ip link set eth0 up; ip addr add 10.0.2.15/24 dev eth0; ip route add default via 10.0.2.2"
    fi
    cat
    echo "exit 0"
  } >"$disk.profile"
  printf 'cd /opt\nwrite %s %s\nsif /opt/%s mode 0100755\ncd /root\nwrite %s .profile\n' \
    "$program" "$name" "$name" "$disk.profile" >"$disk.debugfs"
  debugfs -w -f "$disk.debugfs" "$disk" >/dev/null 2>&1
}

net_boot() {
  local linux=$1 timeout=$2 disk=$3 log=$4
  shift 4
  if [ -n "$linux" ]; then
    # The shared tools beside the main checkout, or beside the directory of worktrees.
    local lq=${LINUX_QEMU:-../shared/tools/linux-qemu}
    [ -n "${LINUX_QEMU:-}" ] || [ -x "$lq" ] || lq=../../shared/tools/linux-qemu
    "$lq" --timeout $((timeout < 300 ? 300 : timeout)) \
      "$disk" -- "$@" >"$log" 2>&1
  else
    tools/qemu-run --quiet --timeout "$timeout" --disk "$disk" --log "$log" \
      --expect "Init process exited with code:" --reject "panicked at" \
      "$BUILD/talvex-info.elf" -- "$@"
  fi
}

net_console() {
  sed 's/\x1b\[[0-9;]*m//g; s/\r$//; s/\^D//g' "$1"
}

if [ "${1:-}" = --inner ] && [ "${BASH_SOURCE[0]}" = "$0" ]; then
  shift
  script=$1
  shift
  ip link set lo up
  ip tuntap add dev tap0 mode tap
  ip addr add 10.0.2.2/24 dev tap0
  ip link set tap0 up
  exec bash "$script" --tap-inner "$@"
fi
