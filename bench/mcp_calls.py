"""Times `lumo mcp` from the host's side of its pipes.

  mcp_calls.py calls LUMO TARGET N OUT     N tools/call send to TARGET in one
                                           server, one at a time (each asked when
                                           the last was answered): each call's time
                                           to OUT.times, the calls per second to
                                           OUT.rate, the server's processor time per
                                           call to OUT.cpu, resident KiB after the
                                           first call and after all of them to
                                           OUT.memory
  mcp_calls.py piped LUMO TARGET N OUT     the same N calls written at once, as a
                                           host that does not wait for each answer
                                           writes them, the answers read as they
                                           come: calls per second (first call
                                           written to last answer read) to
                                           OUT.rate, processor time per call to
                                           OUT.cpu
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
import threading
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


def processor_seconds(pid):
    """User plus system time of the process so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def send_line(target, i):
    return json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                       "params": {"name": "send", "arguments": {"to": target, "body": f"hello {i}"}}}) + "\n"


def check_queued(answer):
    if answer.get("result", {}).get("structuredContent", {}).get("status") != "queued":
        raise SystemExit(f"unexpected answer: {answer}")


def ready_server(lumo):
    server = start(lumo)
    ask(server, INIT)
    server.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    # The perch is taken beside the first calls: one call first, untimed.
    ask(server, json.dumps({"jsonrpc": "2.0", "id": 0, "method": "tools/call",
                            "params": {"name": "whoami", "arguments": {}}}) + "\n")
    return server


def write_rate(out, count, wall, cpu):
    with open(out + ".rate", "w") as f:
        f.write(f"{count / wall}\n")
    with open(out + ".cpu", "w") as f:
        f.write(f"{cpu / count}\n")


def calls(lumo, target, count, out):
    server = ready_server(lumo)
    times = []
    first_kib = None
    cpu_before = processor_seconds(server.pid)
    began_all = time.perf_counter()
    for i in range(count):
        began = time.perf_counter()
        answer = ask(server, send_line(target, i))
        times.append(time.perf_counter() - began)
        check_queued(answer)
        if first_kib is None:
            first_kib = resident_kib(server.pid)
    wall = time.perf_counter() - began_all
    cpu = processor_seconds(server.pid) - cpu_before
    last_kib = resident_kib(server.pid)
    server.stdin.close()
    server.wait(timeout=10)
    with open(out + ".times", "w") as f:
        f.writelines(f"{t}\n" for t in times)
    with open(out + ".memory", "w") as f:
        f.write(f"{first_kib} {last_kib} {count}\n")
    write_rate(out, count, wall, cpu)


def piped(lumo, target, count, out):
    server = ready_server(lumo)
    lines = "".join(send_line(target, i) for i in range(count)).encode()
    cpu_before = processor_seconds(server.pid)
    began = time.perf_counter()
    writer = threading.Thread(target=server.stdin.write, args=(lines,))
    writer.start()
    for _ in range(count):
        line = server.stdout.readline()
        if not line:
            raise SystemExit("lumo mcp ended early")
        check_queued(json.loads(line))
    wall = time.perf_counter() - began
    cpu = processor_seconds(server.pid) - cpu_before
    writer.join()
    server.stdin.close()
    server.wait(timeout=10)
    write_rate(out, count, wall, cpu)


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
    elif sys.argv[1] == "piped":
        piped(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif sys.argv[1] == "notice":
        notice(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        startup(sys.argv[2], int(sys.argv[3]), sys.argv[4])
