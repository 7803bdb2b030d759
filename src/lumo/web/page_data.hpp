#pragma once

// What the page shows and what it does, as JSON: the view of the home (the
// perches and the recent messages as `top` shows them, the person's own
// conversation, and the traffic of the last hour), one perch's conversation
// with its receipts, and the person's sends and acknowledgements. This is the
// only place where the page reaches the operations below it.
//
// Every text from the home passes through page_text: the page puts what it
// gets into the document as text only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/spool_cache.hpp"
#include "common/util/json.hpp"
#include "lumo/web/http.hpp"

namespace lumo::web {

// What one view keeps for the next, so that a view costs what changed: the
// spools' summaries, the person's conversation (read again only when a spool
// changed) and the traffic of the last hour (read again at most every few
// seconds, since it means opening every spool). Opening a spool is itself a
// change to its directory; a view that opened nothing leaves none behind.
struct ViewMemory {
  SpoolCache cache;
  std::string mine;  // JSON text; empty until read
  std::int64_t traffic_at = 0;
  std::string traffic;  // JSON text; empty until read
  std::vector<fs::Path> dirs;  // the perch directories of the last view
};

// The view as one line of JSON (no line breaks), for a push to the page.
Result<std::string> view_json(const Home& home, const Perch& me, ViewMemory& memory, std::int64_t now);

// The conversation of the perch `id` (the messages it holds and those it
// sent, with how far each got), or a refusal for an id that is no perch id
// (400) or no perch here (404).
Response conversation_response(const Home& home, std::string_view id);

// The person sends: a JSON object {"to": [ids or @groups], "all": bool,
// "body": text, "reply_to": message id}. The answer lists what happened at
// each recipient.
Response send_response(const Home& home, const Perch& me, std::string_view body);

// The person acknowledges one of their messages: {"message_id": id}.
Response ack_response(const Home& home, const Perch& me, std::string_view body);

}  // namespace lumo::web
