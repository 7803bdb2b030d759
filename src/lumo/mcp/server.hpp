#pragma once

// `lumo mcp`: the message bus as a Model Context Protocol server over
// standard input and output, one JSON-RPC message per line. It speaks the
// handshake revisions (initialize, 2025-06-18 and 2025-11-25) and the
// stateless one (2026-07-28: server/discover and the version in each
// request's _meta). While it serves its perch, the perch takes messages
// directly, through the process's one receiver that every waiting call
// shares. With the channel on, the session hears of new mail by a notice;
// it reads the messages with the inbox tool, and only then do they count as
// delivered.

#include <cstddef>
#include <functional>
#include <ostream>

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "lumo/mcp/line_reader.hpp"

namespace lumo::mcp {

// The longest line read; a longer one is answered with an error and skipped.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

// The perch the server answers for, as found when it starts.
struct ServedPerch {
  Perch perch;
  // A perch of the server's own, taken only when a tool needs it (no record
  // is left when none did); else it is taken (or found held) at the start.
  bool on_first_use = false;
};

// Finds the perch; may wait briefly (for a host session that has not joined
// yet). The handshake waits for it; an error makes every tool call answer
// with it.
using FindPerch = std::function<Result<ServedPerch>()>;
// Takes the perch (joins it when needed); an error makes the calls that need
// it answer with it.
using TakePerch = std::function<Result<void>(const Perch&)>;

struct ServeOptions {
  // Declares the host's channel capability, speaks only the handshake
  // revisions (the stateless one carries no notifications), and tells the
  // session of new mail with a notice: the messages themselves are read,
  // and count as delivered, through the inbox tool.
  bool channel = false;
  // The perch is found at once, before the first line is read (a perch
  // named by id: finding it waits for nothing), rather than beside it.
  bool find_at_once = false;
};

// Serves requests from `input` until it ends, writing responses and
// notifications to `out` and diagnostics to `err`. The perch is found, and
// its listener started, beside the first answers; the handshake and tool
// calls wait for it. Calls still waiting at the end are stopped without an
// answer.
void serve(const Home& home, const FindPerch& find_perch, const TakePerch& take_perch, const ServeOptions& options,
           LineReader::Source input, std::ostream& out, std::ostream& err);

}  // namespace lumo::mcp
