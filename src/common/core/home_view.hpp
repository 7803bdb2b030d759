#pragma once

// The view of the whole home that `lumo top` and the page of `lumo web` show:
// one row per perch (its state, whether its agent runs, what waits and for
// how long, when mail last came in and went out) and the last messages
// across the home, and the thread of one perch. Each front end draws it its
// own way.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/spool_cache.hpp"
#include "common/util/fs.hpp"

namespace lumo {

struct TopPerch {
  std::string id;
  fs::Path dir;
  std::string state;   // the record's state word, "unknown" without a record
  bool online = false;
  bool agent_unknown = false;  // an agent of another system sharing the home
  std::int64_t pending = 0;
  std::int64_t oldest_pending_at = 0;  // 0: nothing waits
  std::int64_t last_in_at = 0;         // the newest message in its spool; 0: none
  std::int64_t last_out_at = 0;        // the newest message from it in any spool; 0: none
  std::vector<std::string> senders;    // who has messages in its spool
};

struct TopMessage {
  std::string from;
  std::string to;
  std::string first_line;
  std::int64_t created_at = 0;
  std::int64_t id = 0;
  std::string state;  // stored, delivered, acknowledged
  // The sender's clock where the row tells it, else the second it was
  // stored, in milliseconds: what a thread is ordered by and shows.
  std::int64_t order_ms = 0;
};

struct TopView {
  std::vector<TopPerch> perches;   // in list order
  std::vector<TopMessage> recent;  // newest first
};

// The messages of the home's strip.
inline constexpr std::size_t kTopRecentMessages = 8;

// Looks at the home, reading only the spools the cache cannot prove unchanged.
Result<TopView> look_at_home(const Home& home, SpoolCache& cache, std::int64_t now);

// The messages to and from one perch of the view (at most `limit`, the
// newest), oldest first by the sender's clock where a row tells it, else by
// the second it was stored, as `inbox --thread` orders a conversation.
Result<std::vector<TopMessage>> thread_of(const TopView& view, std::size_t perch, std::size_t limit);

}  // namespace lumo
