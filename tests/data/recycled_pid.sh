#!/usr/bin/env bash
# Run as the first process of a new pid namespace (unshare --pid --fork
# --mount-proc), where nothing else takes process ids: an agent's id is handed
# to a newcomer a chosen time after the agent's perch record was written, and
# `lumo stop` must leave the newcomer alone. Agents that started before their
# record, even a moment before it, are stopped. Prints one line per case:
#   <case> <survived|ended> <milliseconds from the record to the start>
# Usage: recycled_pid.sh LUMO DELAY_MS...
set -u
lumo=$1
shift
"$lumo" init >/dev/null || exit 3

ms_now() { date +%s%3N; }
pause_ms() { [ "$1" -gt 0 ] && sleep "$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))"; return 0; }
ended_within() {  # pid, tries of 20 ms
  for _ in $(seq "$2"); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.02
  done
  return 1
}

for delay in "$@"; do
  id="agent-$delay"
  sleep 600 & agent=$!
  sleep 0.05
  "$lumo" join "$id" --pid "$agent" >/dev/null || exit 4
  written=$(ms_now)
  kill -9 "$agent"; wait "$agent" 2>/dev/null
  pause_ms "$delay"
  echo $((agent - 1)) > /proc/sys/kernel/ns_last_pid || exit 5
  sleep 600 & newcomer=$!
  started=$(ms_now)
  if [ "$newcomer" != "$agent" ]; then echo "$id no-recycle 0"; kill -9 "$newcomer"; continue; fi
  "$lumo" stop "$id" >/dev/null 2>&1
  if ended_within "$newcomer" 5; then echo "$id ended $((started - written))"; else echo "$id survived $((started - written))"; fi
  kill -9 "$newcomer" 2>/dev/null; wait "$newcomer" 2>/dev/null
done

# Agents that started before their record: 50 ms before, and as late as the
# moment just before `join`.
for gap in 50 0; do
  id="before-$gap"
  sleep 600 & agent=$!
  pause_ms "$gap"
  "$lumo" join "$id" --pid "$agent" >/dev/null || exit 4
  "$lumo" stop "$id" >/dev/null 2>&1
  if ended_within "$agent" 150; then echo "$id ended -$gap"; else echo "$id survived -$gap"; fi
  kill -9 "$agent" 2>/dev/null; wait "$agent" 2>/dev/null
done
exit 0
