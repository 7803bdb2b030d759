#pragma once

// The tools `lumo mcp` offers an agent host: send, ring, inbox, list and
// whoami, each described by an input schema and an output schema. A tool's
// structured result is the JSON its command prints with --json (inbox wraps
// its array as {"messages": [...]}), and the same text is its text block.
// What goes wrong in a tool (no such perch, an empty message, a bad
// argument) is a result marked as an error, with a sentence the model can act
// on; only an unknown tool is a fault of the protocol.

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/spool.hpp"
#include "common/core/send.hpp"
#include "common/util/json.hpp"

namespace lumo::mcp {

struct ToolReply {
  bool is_error = false;
  std::string text;                       // the text block
  std::optional<std::string> structured;  // JSON text, written as it is
};

// Writes the call's result; true when it got out (false also when the call
// was cancelled meanwhile: then nothing was written). Messages a result
// shows are marked delivered only after it returned true.
using Deliver = std::function<bool(const ToolReply&)>;

struct ToolContext {
  const Home& home;
  const Perch& perch;  // the server's own perch
  std::stop_token stop;  // a cancelled call or a server that ends
  std::function<void(const std::string&)> notice;  // a sentence for standard error
  std::atomic<int>& waiting_readers;  // inbox calls that wait for mail, while they do
  // The stores a send keeps open for the next, for calls on the server's
  // own thread (none for a call that runs beside the others).
  KeptStores* kept = nullptr;
};

// The `tools` array of tools/list, as JSON text.
// `notices`: whether this session is told of new mail (the descriptions say so).
const std::string& tool_list_json(bool notices);

// Whether a tool of that name exists, and whether it needs the server's
// perch taken (every tool but list: the others write as it, or read it).
bool tool_exists(std::string_view name);
bool tool_needs_perch(std::string_view name);

// The params of the host's channel notification telling of new messages
// (who wrote them, and that the inbox tool reads them), as JSON text.
std::string new_mail_notice_json(const std::vector<SpoolMessage>& messages);

// True for a call that may wait (ring; inbox with a wait), which the server
// runs beside the others so that it can be cancelled.
bool tool_may_wait(std::string_view name, const json::Value& arguments);

// Runs the tool and hands its result to `deliver` once (unless cancelled).
// Error: no tool of that name (nothing was delivered).
Result<void> call_tool(const ToolContext& context, std::string_view name, const json::Value& arguments,
                       const Deliver& deliver);

}  // namespace lumo::mcp
