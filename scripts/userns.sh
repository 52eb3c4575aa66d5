# shellcheck shell=bash
# Sourced by scripts/env and scripts/provision.
#
# in_user_namespace UNSHARE_OPTIONS... -- COMMAND [ARG...]: COMMAND as PID 1 of
# a new user namespace in which every user and group id stands for itself (root
# stays root and owns what it owns), and of the other namespaces that the
# options ask for, which that user namespace owns. A binfmt_misc mounted in it
# is its own (Linux 6.7 and later), seen by its processes alone: an emulator
# registered there changes nothing for the rest of the machine.
#
# unshare maps a range of ids only through newuidmap, which Debian 12 lacks;
# the caller, root outside, writes the maps, and the command waits for them.
# unshare kills the command when it ends itself (--kill-child); on INT, TERM
# or HUP to the caller, the caller kills unshare.
in_user_namespace() {
  local options=() sync pid self status
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  sync=$(mktemp -d)
  mkfifo "$sync/mapped"
  # A background job's standard input is /dev/null unless given; it may be closed.
  if true 2>/dev/null 4<&0; then exec 3<&0; else exec 3</dev/null; fi
  unshare --user "${options[@]}" --fork --kill-child -- \
    /bin/bash -c 'read -r _ <"$0" && exec "$@"' "$sync/mapped" "$@" <&3 3<&- &
  exec 3<&-
  pid=$!
  # shellcheck disable=SC2064  # the job's pid, now
  trap "kill -KILL $pid 2>/dev/null" INT TERM HUP
  self=$(readlink /proc/self/ns/user)
  while [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null || echo "$self")" = "$self" ]; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo '0 0 4294967295' >"/proc/$pid/uid_map"
    echo '0 0 4294967295' >"/proc/$pid/gid_map"
    echo mapped >"$sync/mapped"
  fi
  rm -rf "$sync"
  status=0
  wait "$pid" || status=$?
  trap - INT TERM HUP
  return "$status"
}

# The ELF header of an aarch64 executable, as binfmt_misc matches it (magic and
# mask), for register_aarch64 below.
aarch64_magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
aarch64_mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# register_aarch64 DIR QEMU: inside in_user_namespace, the namespace's own
# binfmt_misc mounted on DIR (it stays mounted: its entries live as long as the
# mount), with QEMU (a static qemu-aarch64) as the interpreter of aarch64
# executables. The F flag opens QEMU now, so that it also serves in a root that
# does not hold it.
register_aarch64() {
  mount -t binfmt_misc binfmt_misc "$1"
  printf ':tarninfra-aarch64:M::%s:%s:%s:F\n' "$aarch64_magic" "$aarch64_mask" "$2" >"$1/register"
}
