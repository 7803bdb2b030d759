#pragma once

// The spool of a perch: `spool.db` in the perch directory, holding the
// messages for that perch that were not handed to its agent directly. This
// library only adds messages and counts them; reading them out and marking
// them delivered is the owning agent's business.
//
// Every operation opens its own connection and closes it before returning.
// Opening creates the perch directory and the spool when they are missing, so
// even counting leaves an empty spool behind. A perch directory that is a
// symbolic link (or sits in a parent perch that is one) is refused: its spool
// would be written outside the lumery.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "common/util/fs.hpp"
#include "common/util/sqlite.hpp"

namespace lumo {

struct SpoolStats {
  std::int64_t message_count;  // every row, delivered or expired or not
  std::int64_t body_size;      // sum of the bodies' lengths in characters
};

// A configured connection to the spool of `perch_dir`, with the table brought
// up to the current layout.
Result<sqlite::Database> open_spool(const fs::Path& perch_dir);

// Queues a message that never expires and then writes the `.has-messages`
// marker; a marker that cannot be written does not fail the call.
Result<void> enqueue_message(const fs::Path& perch_dir, std::string_view from_id, std::string_view body);

// Messages not yet delivered and not expired at this second.
Result<std::int64_t> pending_count(const fs::Path& perch_dir);

Result<SpoolStats> spool_stats(const fs::Path& perch_dir);

// The same, for the perch named by `id` (flat or nested).
Result<void> enqueue_for(std::string_view id, std::string_view from_id, std::string_view body);
Result<std::int64_t> pending_for(std::string_view id);
Result<SpoolStats> spool_stats_for(std::string_view id);

// Whole seconds since the Unix epoch, the fraction dropped. A clock set before
// the epoch cannot date a message: that is the fatal error "System clock
// before UNIX epoch", which the queueing and counting operations pass on.
Result<std::int64_t> now_unix_seconds();
Result<std::int64_t> unix_seconds(std::chrono::system_clock::time_point when);

}  // namespace lumo
