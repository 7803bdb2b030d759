#!/usr/bin/env python3
"""A scripted stand-in for the model, on 127.0.0.1, for tests of real host
sessions. It answers the streaming messages API the host speaks
(POST .../v1/messages, server-sent events) and logs every request.

Usage: stand_in_model.py PORT_FILE LOG_FILE

Each session names itself by the first part of its base URL path
(http://127.0.0.1:PORT/a/...). The stand-in answers:
  - a prompt that holds "SEND_WITH_TOOL <to> <body words>": a call of the
    tool server's send tool (through ToolSearch first when the host defers
    the tool), then, once the tool answered, "sent.";
  - anything else: the text "ok." and the end of the turn.
The log holds one JSON object per request: time (seconds since the epoch),
session, the texts of the last user turn, and the whole request body.
"""
import http.server
import json
import os
import re
import sys
import threading
import time

port_file, log_file = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()
SEND = re.compile(r"SEND_WITH_TOOL (\S+) ([^\n\"\\]+)")


def texts(content):
    if isinstance(content, str):
        return [content]
    out = []
    for block in content or []:
        if block.get("type") == "text":
            out.append(block.get("text", ""))
        elif block.get("type") == "tool_result":
            inner = block.get("content")
            out.extend(texts(inner) if isinstance(inner, list) else [str(inner)])
    return out


def tool_names(body):
    return [t.get("name", "") for t in body.get("tools", [])]


def decide(body):
    """The blocks of the answer: a list of ("text", str) or ("tool_use", name, input)."""
    messages = body.get("messages", [])
    last = messages[-1] if messages else {}
    last_texts = texts(last.get("content"))
    # The instruction this turn works on: the newest user text that gave one,
    # unless an answer of ours since says it was carried out.
    instruction = None
    for message in reversed(messages):
        content = message.get("content")
        if message.get("role") == "assistant":
            if any(t == "sent." for t in texts(content)):
                break
            continue
        for text in texts(content):
            found = SEND.search(text)
            if found:
                instruction = found
        if instruction:
            break
    answered_tool = None
    last_blocks = last.get("content") if isinstance(last.get("content"), list) else []
    answers_tool = any(isinstance(b, dict) and b.get("type") == "tool_result" for b in last_blocks)
    if answers_tool and len(messages) >= 2 and messages[-2].get("role") == "assistant":
        for block in messages[-2].get("content") or []:
            if isinstance(block, dict) and block.get("type") == "tool_use":
                answered_tool = block.get("name")
    if instruction:
        send_tool = next((n for n in tool_names(body) if n.endswith("__send") and n.startswith("mcp__")), None)
        if answered_tool and answered_tool.endswith("__send"):
            return [("text", "sent.")]
        if send_tool:
            return [("tool_use", send_tool, {"to": instruction.group(1), "body": instruction.group(2).strip()})]
        if "ToolSearch" in tool_names(body) and answered_tool != "ToolSearch":
            return [("tool_use", "ToolSearch", {"query": "select:mcp__lumo__send", "max_results": 1})]
        return [("text", "no send tool")]
    return [("text", "ok.")]


def events(blocks, model):
    yield "message_start", {"type": "message_start", "message": {
        "id": "msg_stand_in", "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}}}
    stop = "end_turn"
    for index, block in enumerate(blocks):
        if block[0] == "text":
            yield "content_block_start", {"type": "content_block_start", "index": index,
                                          "content_block": {"type": "text", "text": ""}}
            yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                          "delta": {"type": "text_delta", "text": block[1]}}
        else:
            stop = "tool_use"
            yield "content_block_start", {"type": "content_block_start", "index": index, "content_block": {
                "type": "tool_use", "id": "toolu_%d_%d" % (int(time.time() * 1000), index), "name": block[1],
                "input": {}}}
            yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                          "delta": {"type": "input_json_delta", "partial_json": json.dumps(block[2])}}
        yield "content_block_stop", {"type": "content_block_stop", "index": index}
    yield "message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                            "usage": {"output_tokens": 1}}
    yield "message_stop", {"type": "message_stop"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        session = self.path.strip("/").split("/")[0]
        if not self.path.split("?")[0].endswith("/v1/messages"):
            self.answer_json(200, {})
            return
        messages = body.get("messages", [])
        record = {"time": time.time(), "session": session, "path": self.path,
                  "last": texts(messages[-1].get("content")) if messages else [], "body": body}
        with log_lock, open(log_file, "a") as log:
            log.write(json.dumps(record) + "\n")
        if not body.get("stream"):
            self.answer_json(200, {"id": "msg_stand_in", "type": "message", "role": "assistant",
                                   "model": body.get("model", "stand-in"), "content": [{"type": "text", "text": "ok."}],
                                   "stop_reason": "end_turn", "stop_sequence": None,
                                   "usage": {"input_tokens": 1, "output_tokens": 1}})
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        for name, data in events(decide(body), body.get("model", "stand-in")):
            self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        self.answer_json(200, {})

    def answer_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
