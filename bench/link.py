"""The link between homes against its floor (the same NATS client library,
publishing and consuming with a committed SQLite row per message and nothing
else), through a nats-server started here on 127.0.0.1.

  link.py LUMO BIN WORK RESULTS RUNS COUNT

Latency: from the start of a sending process (`lumo send bob@b`, or the
floor's publish) until the message is a row in the receiving database; RUNS
messages one at a time. Throughput: COUNT messages waiting to be published
(lumo: in home a's outbox; floor: published by one process), until all are
rows at the receiver. Writes RESULTS/link_latency.{lumo,floor} (seconds per
message) and RESULTS/link_throughput.{lumo,floor} (seconds for COUNT).
"""
import os
import re
import sqlite3
import subprocess
import sys
import time


def start_server(work):
    store = os.path.join(work, "nats-store")
    log = os.path.join(work, "nats.log")
    server = subprocess.Popen(["nats-server", "-js", "-a", "127.0.0.1", "-p", "-1", "-sd", store, "-l", log],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(log):
            found = re.search(r"client connections on 127\.0\.0\.1:(\d+)", open(log).read())
            if found:
                return server, f"nats://127.0.0.1:{found.group(1)}"
        time.sleep(0.05)
    server.kill()
    raise SystemExit("nats-server did not start")


def rows(db_path, where="1"):
    try:
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5) as db:
            return db.execute(f"SELECT count(*) FROM messages WHERE {where}").fetchone()[0]
    except sqlite3.Error:
        return 0


def wait_rows(db_path, want, where="1", limit=120.0):
    until = time.perf_counter() + limit
    while time.perf_counter() < until:
        if rows(db_path, where) >= want:
            return True
        time.sleep(0.0005)
    return False


def main(lumo, bindir, work, results, runs, count):
    runs, count = int(runs), int(count)
    floor = os.path.join(bindir, "floor_link")
    server, url = start_server(work)
    procs = [server]
    try:
        homes = {h: os.path.join(work, f"link-{h}") for h in "ab"}
        env = {h: dict(os.environ, ZET_HOME=homes[h]) for h in "ab"}
        for h, perch in (("a", "alice"), ("b", "bob")):
            subprocess.run([lumo, "link", "--server", url, "--name", h], env=env[h], check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run([lumo, "join", perch, "--pid", str(os.getpid())], env=env[h], check=True,
                           stdout=subprocess.DEVNULL)
        links = {h: subprocess.Popen([lumo, "link", "run"], env=env[h], stderr=subprocess.DEVNULL) for h in "ab"}
        procs += links.values()
        spool = os.path.join(homes["b"], "lumery", "bob", "spool.db")
        floor_db = os.path.join(work, "floor-link.db")
        consumer = subprocess.Popen([floor, "consume", url, floor_db])
        procs.append(consumer)

        # Warm both paths: the stream, the consumers and the files exist.
        subprocess.run([lumo, "send", "--from", "alice", "bob@b", "warm"], env=env["a"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([floor, "publish", url, "warm"], check=True)
        if not (wait_rows(spool, 1) and wait_rows(floor_db, 1)):
            raise SystemExit("the warm-up message did not arrive")

        lat = {"lumo": [], "floor": []}
        for i in range(runs):
            for side in ("lumo", "floor"):
                body = f"latency {side} {i}"
                begun = time.perf_counter()
                if side == "lumo":
                    subprocess.run([lumo, "send", "--from", "alice", "bob@b", body], env=env["a"], check=True,
                                   stdout=subprocess.DEVNULL)
                    arrived = wait_rows(spool, 1, f"body = '{body}'")
                else:
                    subprocess.run([floor, "publish", url, body], check=True)
                    arrived = wait_rows(floor_db, 1, f"body = '{body}'")
                if not arrived:
                    raise SystemExit(f"{side}: message {i} did not arrive")
                lat[side].append(time.perf_counter() - begun)
        for side, times in lat.items():
            with open(os.path.join(results, f"link_latency.{side}"), "w") as out:
                out.writelines(f"{t}\n" for t in times)

        # Throughput: a's link stopped while COUNT messages wait in its outbox.
        links["a"].terminate()
        links["a"].wait()
        outbox = os.path.join(homes["a"], "link", "outbox.db")
        with sqlite3.connect(outbox, timeout=5) as db:
            db.executemany(
                "INSERT INTO outbox (message_id, to_home, to_perch, from_perch, body, envelope, created_ms) "
                "VALUES (?, 'b', 'bob', 'alice', ?, ?, 0)",
                [(f"{i:032x}", f"many {i}", f"__MESSAGE__:{i:032x}") for i in range(count)])
        before = rows(spool)
        begun = time.perf_counter()
        links["a"] = subprocess.Popen([lumo, "link", "run"], env=env["a"], stderr=subprocess.DEVNULL)
        procs.append(links["a"])
        if not wait_rows(spool, before + count, limit=600):
            raise SystemExit(f"lumo: {rows(spool) - before} of {count} arrived")
        lumo_took = time.perf_counter() - begun
        before = rows(floor_db)
        begun = time.perf_counter()
        subprocess.run([floor, "publish-many", url, str(count)], check=True)
        if not wait_rows(floor_db, before + count, limit=600):
            raise SystemExit("floor: not all arrived")
        floor_took = time.perf_counter() - begun
        for side, took in (("lumo", lumo_took), ("floor", floor_took)):
            with open(os.path.join(results, f"link_throughput.{side}"), "w") as out:
                out.write(f"{took}\n")
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()


if __name__ == "__main__":
    main(*sys.argv[1:])
