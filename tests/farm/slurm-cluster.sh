#!/usr/bin/env bash
# A one-node Slurm cluster for the farm tests, entirely inside one folder: its own
# slurm.conf, munge key and socket, state, spool and log folders, and free ports, so
# nothing system-wide is read or touched.
#
#   slurm-cluster.sh start DIR   writes the configuration into DIR (made if missing),
#                                starts munged, slurmctld and slurmd, and returns once
#                                sinfo shows the node idle
#   slurm-cluster.sh stop DIR    ends exactly the daemons that start began (by the
#                                process ids it recorded) and waits for them to go
#   slurm-cluster.sh env DIR     prints the environment the Slurm commands need
#
# Clients find the cluster through SLURM_CONF=DIR/slurm.conf (the configuration names
# the munge socket). Daemons run as the calling user, which must be root: slurmd
# starts each task as the submitting user. Where Slurm is not installed or the user is
# not root, start writes the reason into DIR/unavailable and succeeds, so that the
# tests can say what they skip; a cluster that is there but does not come up fails.
#
# Besides the default partition "test", a partition "standby" on the same node is down:
# jobs queue there until a test sets it up, which holds a job between its submission
# and its tasks.
set -euo pipefail

usage() {
  echo "usage: slurm-cluster.sh start|stop|env DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2

# Seconds to wait for a daemon or for the node to come up.
readonly timeout_s=60

# A port nobody listens on now, from a range the kernel does not hand out on its own.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "slurm-cluster.sh: no free port found" >&2
  return 1
}

# Polls a command until it succeeds or the timeout passes; prints the last log lines on
# failure.
wait_for() {
  local what=$1
  local log=$2
  shift 2
  local deadline=$((SECONDS + timeout_s))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "slurm-cluster.sh: $what did not come up within ${timeout_s}s" >&2
      [ -f "$log" ] && tail -n 20 "$log" >&2
      return 1
    fi
    sleep 0.2
  done
}

node_idle() {
  [ "$(SLURM_CONF="$dir/slurm.conf" sinfo -h -N -p test -o '%T' 2>/dev/null)" = idle ]
}

# The pid a daemon wrote, once it is there and alive.
pid_alive() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

stop() {
  local pidfile pid
  # Jobs first, while the daemons still run: their steps live on their own and would
  # outlast slurmd. squeue lists every job not yet ended, completing ones included.
  if pid_alive "$dir/run/slurmctld.pid" && [ -f "$dir/slurm.conf" ]; then
    export SLURM_CONF="$dir/slurm.conf"
    scancel --quiet --user="$(id -un)" 2>/dev/null || true
    local deadline=$((SECONDS + timeout_s))
    while [ -n "$(squeue --noheader --format=%i 2>/dev/null)" ] && [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.2
    done
  fi
  # The compute daemon first, then the controller, then munge, which both talk to.
  for pidfile in "$dir/run/slurmd.pid" "$dir/run/slurmctld.pid" "$dir/run/munged.pid"; do
    [ -s "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    # Only a process that is still the daemon we started (its command line names our
    # folder): a stale pid file must not end an unrelated process.
    if kill -0 "$pid" 2>/dev/null && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$dir"; then
      kill -TERM "$pid" 2>/dev/null || true
      local deadline=$((SECONDS + timeout_s))
      while kill -0 "$pid" 2>/dev/null; do
        if [ "$SECONDS" -ge "$deadline" ]; then
          kill -KILL "$pid" 2>/dev/null || true
          break
        fi
        sleep 0.1
      done
    fi
    rm -f "$pidfile"
  done
  if [ -s "$dir/run/socket-folder" ]; then
    rm -rf -- "$(cat "$dir/run/socket-folder")"
    rm -f "$dir/run/socket-folder"
  fi
}

unavailable() {
  echo "$1" >"$dir/unavailable"
  echo "slurm-cluster.sh: no cluster: $1" >&2
  exit 0
}

start() {
  rm -f "$dir/unavailable"
  stop  # whatever an earlier start in this folder left running
  export PATH="$PATH:/usr/sbin"
  for tool in munged mungekey slurmctld slurmd sinfo sbatch scontrol; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      unavailable "$tool not found (scripts/setup.sh --slurm installs Slurm and munge)"
    fi
  done
  if [ "$(id -u)" -ne 0 ]; then
    unavailable "the daemons must run as root (slurmd starts tasks as their users)"
  fi

  rm -rf "$dir/state" "$dir/spool"
  mkdir -p "$dir/run" "$dir/log" "$dir/state" "$dir/spool" "$dir/munge"
  chmod 700 "$dir/munge"
  # A socket's path has room for about 100 bytes; a deep build folder gets one in /tmp.
  local socket="$dir/munge/munge.socket"
  if [ ${#socket} -gt 96 ]; then
    socket=$(mktemp -d /tmp/wispfield-munge.XXXXXX)/munge.socket
    echo "${socket%/munge.socket}" >"$dir/run/socket-folder"
  fi

  # munge: a key of our own, its socket, pid, log and seed in our folder. --force: it
  # refuses to run as root otherwise.
  mungekey --create --keyfile="$dir/munge/munge.key" --force >/dev/null
  chmod 600 "$dir/munge/munge.key"
  munged --force --key-file="$dir/munge/munge.key" --socket="$socket" \
    --pid-file="$dir/run/munged.pid" --log-file="$dir/log/munged.log" --seed-file="$dir/munge/munged.seed"
  wait_for munged "$dir/log/munged.log" pid_alive "$dir/run/munged.pid"

  local host node
  host=$(hostname -s)
  # The node as slurmd sees it: its real CPUs, sockets, cores and memory.
  node=$(slurmd -C | head -n 1)
  local ctld_port slurmd_port
  ctld_port=$(free_port)
  slurmd_port=$(free_port)
  while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done

  cat >"$dir/slurm.conf" <<EOF
ClusterName=wispfieldtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/slurmd-%n
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/backfill
ReturnToService=2
# Finished jobs stay visible to scontrol long enough for a waiting submitter to read
# their states (there is no accounting database).
MinJobAge=900
# A cancelled task has this long to clean up after SIGTERM before SIGKILL.
KillWait=10
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
PartitionName=standby Nodes=ALL MaxTime=INFINITE State=DOWN
EOF

  # -c: start clean, whatever a previous controller left in this folder.
  slurmctld -f "$dir/slurm.conf" -c
  wait_for slurmctld "$dir/log/slurmctld.log" pid_alive "$dir/run/slurmctld.pid"
  slurmd -f "$dir/slurm.conf"
  wait_for slurmd "$dir/log/slurmd.log" pid_alive "$dir/run/slurmd.pid"
  wait_for "the node (idle in sinfo)" "$dir/log/slurmd.log" node_idle
}

case "$action" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if ! start; then
      stop
      exit 1
    fi
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    dir=$(cd "$dir" && pwd)
    stop
    ;;
  env)
    dir=$(cd "$dir" && pwd)
    echo "SLURM_CONF=$dir/slurm.conf"
    ;;
  *) usage ;;
esac
