#!/usr/bin/env bash
# A test bed of hosts on this machine: each host a Linux network namespace with one interface, all
# joined by a bridge that lives in a namespace of its own, so that nothing touches the machine's
# own interfaces, routes or firewall. Addresses come from 10.213.0.0/16 and exist only inside the
# bed. Each host gets a Cyclone DDS configuration naming its interface, with unicast discovery to
# every host of the bed and no multicast.
#
#   bed.sh run HOSTS -- COMMAND...   builds a bed of HOSTS hosts (1 to 250), runs COMMAND with
#                                    VORN_BED set to the bed's directory (and VORN_BED_SCRIPT to
#                                    this script), and removes the bed when
#                                    COMMAND ends, when this script fails, or on a signal. Exits
#                                    with COMMAND's status, or 77 with one line when this machine
#                                    cannot make namespaces (not root, no permission).
#   bed.sh exec HOST COMMAND...      runs COMMAND on host HOST (1-based) of the bed in VORN_BED,
#                                    with CYCLONEDDS_URI and VORN_DOMAIN_ID set for that host
#   bed.sh loss HOST PERCENT [both|in|out]
#                                    drops PERCENT % of the frames to (in), from (out) or both ways
#                                    of HOST, at random, at the switch
#   bed.sh partition HOST            drops every frame to and from HOST
#   bed.sh heal HOST                 ends the loss or partition of HOST
#   bed.sh delay HOST MS [JITTER]    delays every frame to and from HOST by MS +- JITTER ms
#   bed.sh address HOST              prints HOST's address
#   bed.sh sweep                     removes the beds whose owning process is gone
#
# Several beds may live at once (parallel tests, other people's runs): every name a bed makes
# (namespaces, devices, its directory) carries its run id, and a sweep, which `run` does first,
# removes only beds whose owner has died. Needs root, iproute2, nftables and, for delays, vde2.
set -euo pipefail

readonly state_root=/tmp
readonly subnet_prefix=10.213.1

die() {
  echo "bed.sh: $*" >&2
  exit 1
}

# The run id: the owner's pid in base 36, at most 5 characters, so device names fit Linux's 15.
run_id_of() {
  local n=$1 digits=0123456789abcdefghijklmnopqrstuvwxyz id=""
  while :; do
    id=${digits:$((n % 36)):1}$id
    n=$((n / 36))
    [ "$n" -gt 0 ] || break
  done
  echo "$id"
}

# A process is the same one while its pid and its start time (field 22 of /proc/PID/stat) are.
start_time_of() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

host_ns() { printf 'vorn-%s-h%02d' "$1" "$2"; }
bridge_ns() { printf 'vorn-%s-sw' "$1"; }
host_dev() { printf 'vb%sh%02d' "$1" "$2"; }  # the host's interface, in its namespace
port_dev() { printf 'vb%sp%02d' "$1" "$2"; }  # its other end, in the switch's namespace
tap_a_dev() { printf 'vb%sa%02d' "$1" "$2"; } # a delay line's taps, in the switch's namespace
tap_b_dev() { printf 'vb%sb%02d' "$1" "$2"; }
line_dev() { printf 'vb%sl%02d' "$1" "$2"; }  # the bridge between the host's port and tap A
switch_dev() { printf 'vb%ssw' "$1"; }
host_mac() { printf '02:d5:00:00:%02x:%02x' "$(($1 / 256))" "$(($1 % 256))"; }

# The bed of VORN_BED: its directory, id and size.
load_bed() {
  [ -n "${VORN_BED:-}" ] && [ -f "$VORN_BED/owner" ] || die "VORN_BED names no bed; run tests under 'bed.sh run'"
  bed_dir=$VORN_BED
  id=$(cat "$bed_dir/id")
  hosts=$(cat "$bed_dir/hosts")
}

check_host() {
  [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le "$hosts" ] ||
    die "no host '$1' in this bed of $hosts hosts"
}

in_switch() { ip netns exec "$(bridge_ns "$id")" "$@"; }

# bed_namespaces: the names of the namespaces of every bed, read from the directory that
# `ip netns` keeps them in (`ip netns list` complains about namespaces that others delete while
# it lists them).
bed_namespaces() {
  local file
  for file in /run/netns/vorn-*; do
    [ -e "$file" ] && echo "${file##*/}"
  done
  return 0
}

# teardown ID: ends every process in the bed's namespaces (all of them started by the bed or its
# tests), deletes the namespaces, which takes their devices along, then the directory.
teardown() {
  local bed_id=$1 ns pid
  for ns in $(bed_namespaces | grep -E "^vorn-$bed_id-(h[0-9]+|sw)\$" || true); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$state_root/vorn-bed-$bed_id"
}

# sweep: removes beds whose owner (pid and start time in their directory) is no longer running,
# and namespaces of beds whose directory is gone (its removal comes last, so only an interrupted
# teardown leaves those). A bed being built has its owner file from the start.
sweep() {
  local dir bed_id pid started ns
  for dir in "$state_root"/vorn-bed-*; do
    [ -f "$dir/owner" ] || continue
    bed_id=${dir##*/vorn-bed-}
    read -r pid started <"$dir/owner"
    if [ "$(start_time_of "$pid" || true)" != "$started" ]; then
      echo "bed.sh: removing the stale bed $bed_id of the dead process $pid" >&2
      teardown "$bed_id"
    fi
  done
  for ns in $(bed_namespaces | grep -E '^vorn-[0-9a-z]+-(h[0-9]+|sw)$' || true); do
    bed_id=${ns#vorn-}
    bed_id=${bed_id%-*}
    if [ ! -d "$state_root/vorn-bed-$bed_id" ]; then
      echo "bed.sh: removing the namespace $ns of a bed without its directory" >&2
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

# cyclone_config HOST: Cyclone DDS on the host's interface alone, discovery by unicast to every
# host of the bed (itself too, for several processes on one host), no multicast.
cyclone_config() {
  local host=$1 peer
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<CycloneDDS xmlns="https://cdds.io/config">
  <Domain Id="any">
    <General>
      <Interfaces>
        <NetworkInterface name="$(host_dev "$id" "$host")"/>
      </Interfaces>
      <AllowMulticast>false</AllowMulticast>
    </General>
    <Discovery>
      <ParticipantIndex>auto</ParticipantIndex>
      <MaxAutoParticipantIndex>9</MaxAutoParticipantIndex>
      <Peers>
EOF
  for peer in $(seq 1 "$hosts"); do echo "        <Peer address=\"$subnet_prefix.$peer\"/>"; done
  cat <<EOF
      </Peers>
    </Discovery>
  </Domain>
</CycloneDDS>
EOF
}

# no_ipv6 NS: the bed speaks IPv4 alone, so no router solicitations or address checks cross it.
no_ipv6() {
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

# build: the switch namespace with its bridge and a forward chain that sends each host's frames
# through a chain of faults of its own (empty until a fault is set), then each host: namespace,
# veth pair, address, static neighbour entries for every other host (no ARP to lose or wait
# for), and its Cyclone configuration.
build() {
  local sw host ns peer
  sw=$(bridge_ns "$id")
  ip netns add "$sw"
  no_ipv6 "$sw"
  ip -n "$sw" link set lo up
  ip -n "$sw" link add "$(switch_dev "$id")" type bridge
  ip -n "$sw" link set "$(switch_dev "$id")" up
  {
    echo "table bridge vornbed {"
    for host in $(seq 1 "$hosts"); do
      printf '  chain from%02d { }\n  chain to%02d { }\n' "$host" "$host"
    done
    echo "  chain forward { type filter hook forward priority 0; policy accept;"
    for host in $(seq 1 "$hosts"); do
      # A host's frames enter the switch's bridge through its port or, while delayed, tap B.
      printf '    iifname { "%s", "%s" } jump from%02d\n' \
        "$(port_dev "$id" "$host")" "$(tap_b_dev "$id" "$host")" "$host"
      printf '    oifname { "%s", "%s" } jump to%02d\n' \
        "$(port_dev "$id" "$host")" "$(tap_b_dev "$id" "$host")" "$host"
    done
    echo "  }"
    echo "}"
  } >"$bed_dir/faults.nft"
  ip netns exec "$sw" nft -f "$bed_dir/faults.nft"

  for host in $(seq 1 "$hosts"); do
    ns=$(host_ns "$id" "$host")
    ip netns add "$ns"
    no_ipv6 "$ns"
    ip -n "$sw" link add "$(port_dev "$id" "$host")" type veth \
      peer name "$(host_dev "$id" "$host")" netns "$ns"
    ip -n "$sw" link set "$(port_dev "$id" "$host")" master "$(switch_dev "$id")" up
    {
      echo "link set lo up"
      echo "link set $(host_dev "$id" "$host") address $(host_mac "$host") up"
      echo "address add $subnet_prefix.$host/16 dev $(host_dev "$id" "$host")"
      for peer in $(seq 1 "$hosts"); do
        [ "$peer" -eq "$host" ] && continue
        echo "neigh add $subnet_prefix.$peer lladdr $(host_mac "$peer") dev $(host_dev "$id" "$host") nud permanent"
      done
    } | ip -n "$ns" -batch -
    cyclone_config "$host" >"$bed_dir/h$host.xml"
  done
}

cmd_run() {
  local status child
  [ $# -ge 3 ] && [ "$2" = "--" ] || die "usage: bed.sh run HOSTS -- COMMAND..."
  hosts=$1
  shift 2
  [[ $hosts =~ ^[0-9]+$ ]] && [ "$hosts" -ge 1 ] && [ "$hosts" -le 250 ] || die "HOSTS must be 1 to 250"

  if [ "$(id -u)" -ne 0 ] || ! ip netns add "vorn-probe-$$" 2>/dev/null; then
    echo "SKIP: the test bed of hosts needs root and network namespaces, which this process cannot make"
    exit 77
  fi
  ip netns del "vorn-probe-$$"
  for tool in nft vde_switch wirefilter; do
    command -v "$tool" >/dev/null || die "$tool is missing: scripts/install-deps installs it"
  done

  sweep
  id=$(run_id_of $$)
  bed_dir=$state_root/vorn-bed-$id
  # The owner file is in place before anything else exists, so that a sweep of another bed never
  # takes this one for a stale one.
  rm -rf "$bed_dir.new" && mkdir -p "$bed_dir.new"
  echo "$$ $(start_time_of $$)" >"$bed_dir.new/owner"
  echo "$id" >"$bed_dir.new/id"
  echo "$hosts" >"$bed_dir.new/hosts"
  # A domain id of the bed's own, never Cyclone's default, though no traffic leaves the bed.
  echo $((10 + $$ % 200)) >"$bed_dir.new/domain"
  [ ! -e "$bed_dir" ] || teardown "$id"
  mv "$bed_dir.new" "$bed_dir"

  child=""
  trap 'trap - EXIT; [ -z "$child" ] || kill -TERM "$child" 2>/dev/null || true; teardown "$id"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  build
  # In the background, so that a signal to this script is handled at once.
  VORN_BED=$bed_dir VORN_BED_SCRIPT=$(realpath "$0") "$@" &
  child=$!
  status=0
  wait "$child" || status=$?
  child=""
  exit "$status"
}

cmd_exec() {
  load_bed
  [ $# -ge 2 ] || die "usage: bed.sh exec HOST COMMAND..."
  check_host "$1"
  local host=$1
  shift
  exec ip netns exec "$(host_ns "$id" "$host")" env \
    "CYCLONEDDS_URI=file://$bed_dir/h$host.xml" "VORN_DOMAIN_ID=$(cat "$bed_dir/domain")" "$@"
}

# set_faults HOST IN_RULE OUT_RULE: replaces the host's fault chains (an empty rule clears).
set_faults() {
  local host=$1
  {
    printf 'flush chain bridge vornbed to%02d\n' "$host"
    printf 'flush chain bridge vornbed from%02d\n' "$host"
    [ -z "$2" ] || printf 'add rule bridge vornbed to%02d %s\n' "$host" "$2"
    [ -z "$3" ] || printf 'add rule bridge vornbed from%02d %s\n' "$host" "$3"
  } | in_switch nft -f -
}

cmd_loss() {
  load_bed
  [ $# -ge 2 ] || die "usage: bed.sh loss HOST PERCENT [both|in|out]"
  check_host "$1"
  [[ $2 =~ ^[0-9]+$ ]] && [ "$2" -le 100 ] || die "PERCENT must be 0 to 100"
  local rule="numgen random mod 100 < $2 drop"
  case "${3:-both}" in
    both) set_faults "$1" "$rule" "$rule" ;;
    in) set_faults "$1" "$rule" "" ;;
    out) set_faults "$1" "" "$rule" ;;
    *) die "direction must be both, in or out" ;;
  esac
}

cmd_partition() {
  load_bed
  [ $# -eq 1 ] || die "usage: bed.sh partition HOST"
  check_host "$1"
  set_faults "$1" drop drop
}

cmd_heal() {
  load_bed
  [ $# -eq 1 ] || die "usage: bed.sh heal HOST"
  check_host "$1"
  set_faults "$1" "" ""
}

# delay HOST MS JITTER: the host's port moves from the switch's bridge to a bridge of its own
# with tap A; tap B goes onto the switch's bridge; a hub vde_switch on tap A and a wirefilter
# between that hub and tap B delay the frames of both directions.
cmd_delay() {
  load_bed
  [ $# -ge 2 ] || die "usage: bed.sh delay HOST MS [JITTER]"
  check_host "$1"
  [[ $2 =~ ^[0-9]+$ ]] && [[ ${3:-0} =~ ^[0-9]+$ ]] || die "MS and JITTER are whole milliseconds"
  local host=$1 ms=$2 jitter=${3:-0} sw dir a b line
  [ ! -e "$bed_dir/delay$host" ] || die "host $host is delayed already"
  sw=$(bridge_ns "$id")
  a=$(tap_a_dev "$id" "$host")
  b=$(tap_b_dev "$id" "$host")
  line=$(line_dev "$id" "$host")
  dir=$bed_dir/delay$host
  mkdir -p "$dir"
  ip -n "$sw" tuntap add dev "$a" mode tap
  ip -n "$sw" tuntap add dev "$b" mode tap
  ip -n "$sw" link add "$line" type bridge
  ip -n "$sw" link set "$(port_dev "$id" "$host")" master "$line"
  ip -n "$sw" link set "$a" master "$line" up
  ip -n "$sw" link set "$b" master "$(switch_dev "$id")" up
  ip -n "$sw" link set "$line" up
  ip netns exec "$sw" vde_switch --daemon --hub --tap "$a" --sock "$dir/switch" \
    </dev/null >"$dir/switch.log" 2>&1
  local delay=$ms
  [ "$jitter" -eq 0 ] || delay=$ms+$jitter
  ip netns exec "$sw" setsid -f sh -c \
    "sleep infinity | wirefilter -v $dir/switch:tap://$b -d $delay" </dev/null >"$dir/wirefilter.log" 2>&1
}

cmd_address() {
  load_bed
  [ $# -eq 1 ] || die "usage: bed.sh address HOST"
  check_host "$1"
  echo "$subnet_prefix.$1"
}

main() {
  [ $# -ge 1 ] || die "usage: bed.sh run|exec|loss|partition|heal|delay|address|sweep ..."
  local command=$1
  shift
  case "$command" in
    run) cmd_run "$@" ;;
    exec) cmd_exec "$@" ;;
    loss) cmd_loss "$@" ;;
    partition) cmd_partition "$@" ;;
    heal) cmd_heal "$@" ;;
    delay) cmd_delay "$@" ;;
    address) cmd_address "$@" ;;
    sweep) sweep ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' ;;
    *) die "unknown command '$command' (run, exec, loss, partition, heal, delay, address, sweep)" ;;
  esac
}

main "$@"
