#!/usr/bin/env bash
# Resident memory of the headless host around its largest common answer:
# idle after start-up, at its peak while `tasks_list_open` over 10,000 open
# tasks is answered (an answer of about 16 MB), and a second after the answer,
# once the host has given the freed memory back. Then the same list asked for five times in a row, timed,
# to show that answers coming one after another still reuse the memory.
#
#   bench/answer_memory.sh [path to tovemar-headless]   (default: the bench build's)
set -euo pipefail
cd "$(dirname "$0")/.."
host="${1:-build/bench/src/host/tovemar-headless}"
[[ -x $host ]] || { echo "no host at $host (scripts/build bench tovemar-headless)" >&2; exit 2; }
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
db="$home/.local/share/cloud.oderin.tovemar/tovemar.sqlite3"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }  # the highest RSS so far

# A first start creates the database; the tasks are written straight into it.
echo '{"id":1,"cmd":"db_check_recovery","args":{}}' | HOME="$home" TZ=UTC TOVEMAR_REMINDERS=0 "$host" >/dev/null 2>&1
sqlite3 "$db" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO tasks(id, user_id, workspace_id, title, body_md, due_date, in_inbox, priority, tag_ids, created_at,
                  updated_at, last_touched_at)
SELECT printf('task-%05d', i), 'local', 'default', printf('Task number %d with a title of usual length', i),
       'Some notes about the task, a line or two long, as people write them.',
       CASE WHEN i % 3 = 0 THEN NULL ELSE printf('2026-01-%02d', 1 + i % 28) END, CASE WHEN i % 3 = 0 THEN 1 ELSE 0 END,
       'medium', '[]', 1700000000000 + i, 1700000000000 + i, 1700000000000 + i
FROM n;
SQL

coproc HOST { HOME="$home" TZ=UTC TOVEMAR_REMINDERS=0 exec "$host" 2>/dev/null; }
pid=$HOST_PID
ask() {  # sends one line and reads lines up to the answer with that id; prints the answer's size
  # (head reads a long line in blocks where read takes a byte at a time; the
  # host writes nothing more until the next request, so nothing is lost)
  local id="$1" line
  printf '%s\n' "$2" >&"${HOST[1]}"
  while line="$(head -n 1 <&"${HOST[0]}")" && [[ -n $line ]]; do
    if [[ $line == "{\"id\":$id,"* ]]; then echo "${#line}"; return; fi
  done
}
# The start-up's events come before this answer: read line by line.
printf '%s\n' '{"id":1,"cmd":"db_check_recovery","args":{}}' >&"${HOST[1]}"
while IFS= read -r line <&"${HOST[0]}"; do [[ $line == '{"id":1,'* ]] && break; done
sleep 1
idle=$(rss_kb "$pid")
size=$(ask 2 '{"id":2,"cmd":"tasks_list_open","args":{}}')
right_after=$(peak_kb "$pid")
sleep 1
second_later=$(rss_kb "$pid")
start=$(date +%s%N)
for i in 3 4 5 6 7; do ask "$i" "{\"id\":$i,\"cmd\":\"tasks_list_open\",\"args\":{}}" >/dev/null; done
per_answer_ms=$(( ($(date +%s%N) - start) / 5000000 ))
sleep 1
after_burst=$(rss_kb "$pid")
exec {HOST[1]}>&-
wait "$pid" || true

awk -v size="$size" -v idle="$idle" -v after="$right_after" -v later="$second_later" -v ms="$per_answer_ms" \
    -v burst="$after_burst" 'BEGIN {
  printf "answer: %d bytes\n", size
  printf "RSS idle: %.1f MB; peak while answering: %.1f MB; one second after the answer: %.1f MB (%.2fx idle)\n",
         idle / 1024, after / 1024, later / 1024, later / idle
  printf "five answers in a row: %d ms each; one second after them: %.1f MB\n", ms, burst / 1024
}'
printf 'load: %s\n' "$(uptime)"
