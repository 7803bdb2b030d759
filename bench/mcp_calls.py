"""Times `lumo mcp` from the host's side of its pipes.

  mcp_calls.py calls LUMO TARGET N OUT     N tools/call send to TARGET in one
                                           server: each call's time to OUT.times,
                                           resident KiB after the first call and
                                           after all of them to OUT.memory
  mcp_calls.py notice LUMO N OUT           N sends to the perch of one
                                           `lumo mcp --channel`: the time from the
                                           send's start to the notice line on the
                                           server's output, to OUT.lumo; alternated
                                           with as many of the same send timed to
                                           its own end, to OUT.floor (each message
                                           is read with the inbox tool, untimed)
  mcp_calls.py startup LUMO N OUT          N servers started: the time from the
                                           start to the initialize answer, to
                                           OUT.lumo; alternated with as many
                                           `lumo --version`, start to its line,
                                           to OUT.floor
"""
import json
import os
import subprocess
import sys
import time

INIT = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                              "clientInfo": {"name": "bench", "version": "1"}}}) + "\n"


def start(lumo):
    return subprocess.Popen([lumo, "mcp", "--perch", "bench-mcp"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)


def ask(server, line):
    server.stdin.write(line.encode())
    answer = server.stdout.readline()
    if not answer:
        raise SystemExit("lumo mcp ended early")
    return json.loads(answer)


def resident_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def calls(lumo, target, count, out):
    server = start(lumo)
    ask(server, INIT)
    server.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    times = []
    first_kib = None
    for i in range(count):
        line = json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                           "params": {"name": "send", "arguments": {"to": target, "body": f"hello {i}"}}}) + "\n"
        began = time.perf_counter()
        answer = ask(server, line)
        times.append(time.perf_counter() - began)
        if answer.get("result", {}).get("structuredContent", {}).get("status") != "queued":
            raise SystemExit(f"unexpected answer: {answer}")
        if first_kib is None:
            first_kib = resident_kib(server.pid)
    last_kib = resident_kib(server.pid)
    server.stdin.close()
    server.wait(timeout=10)
    with open(out + ".times", "w") as f:
        f.writelines(f"{t}\n" for t in times)
    with open(out + ".memory", "w") as f:
        f.write(f"{first_kib} {last_kib} {count}\n")


def startup(lumo, count, out):
    servers, versions = [], []
    for _ in range(count):
        began = time.perf_counter()
        server = start(lumo)
        ask(server, INIT)
        servers.append(time.perf_counter() - began)
        server.stdin.close()
        server.wait(timeout=10)
        began = time.perf_counter()
        version = subprocess.Popen([lumo, "--version"], stdout=subprocess.PIPE, bufsize=0)
        if not version.stdout.readline():
            raise SystemExit("lumo --version printed nothing")
        versions.append(time.perf_counter() - began)
        version.wait(timeout=10)
    for side, times in (("lumo", servers), ("floor", versions)):
        with open(f"{out}.{side}", "w") as f:
            f.writelines(f"{t}\n" for t in times)


def notice(lumo, count, out):
    server = subprocess.Popen([lumo, "mcp", "--channel", "--perch", "bench-notice"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    ask(server, INIT)
    server.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    ask(server, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                            "params": {"name": "whoami", "arguments": {}}}) + "\n")
    send = [lumo, "send", "--from", "bench-sender", "bench-notice"]
    noticed, sent = [], []
    call_id = 1

    def notice_line():
        line = json.loads(server.stdout.readline() or b"null")
        if not line or line.get("method") != "notifications/claude/channel":
            raise SystemExit(f"expected a channel notice, got {line}")

    def read_it():
        nonlocal call_id
        call_id += 1
        answer = ask(server, json.dumps({"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
                                         "params": {"name": "inbox", "arguments": {}}}) + "\n")
        if len(answer.get("result", {}).get("structuredContent", {}).get("messages", [])) != 1:
            raise SystemExit(f"expected the one message, got {answer}")

    for i in range(count):
        began = time.perf_counter()
        subprocess.run(send + [f"noticed {i}"], stdout=subprocess.DEVNULL, check=True)
        notice_line()
        noticed.append(time.perf_counter() - began)
        read_it()
        began = time.perf_counter()
        subprocess.run(send + [f"sent {i}"], stdout=subprocess.DEVNULL, check=True)
        sent.append(time.perf_counter() - began)
        notice_line()
        read_it()
    server.stdin.close()
    server.wait(timeout=10)
    for side, times in (("lumo", noticed), ("floor", sent)):
        with open(f"{out}.{side}", "w") as f:
            f.writelines(f"{t}\n" for t in times)


if __name__ == "__main__":
    if sys.argv[1] == "calls":
        calls(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif sys.argv[1] == "notice":
        notice(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        startup(sys.argv[2], int(sys.argv[3]), sys.argv[4])
