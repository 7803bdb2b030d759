#pragma once

// Reading a perch's messages: the waiting ones, oldest first, each handed to
// the reader once. A message counts as delivered only after the caller has
// shown it; until then no other reader gets it, and if the caller fails (or
// its process dies) the message waits again. This is what `lumo inbox` does
// once per batch, for any caller that reads messages without the command line.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/spool.hpp"
#include "common/util/fs.hpp"

namespace lumo {

// Shows a batch of messages; true when every one was written out.
using ShowMessages = std::function<bool(const std::vector<SpoolMessage>&)>;

// Claims the waiting messages the filter selects, hands them to `show` (not
// called when there are none) and marks them delivered when it succeeds, or
// returns them to waiting when it fails (then an error). Answers how many
// were shown. Taking every message also clears the `.has-messages` marker
// first, so a sender that queues meanwhile sets it again.
// The spool's waits for locks end by `deadline`.
Result<std::size_t> take_unread(Spool& spool, const ShowMessages& show, const ClaimFilter& filter = {},
                                const Deadline& deadline = Deadline::none());

// How a reader with a limited room showed each message of a batch: whole, in
// part (with the way to see the rest), or not at all (it waits again).
enum class ShownAs { Whole, InPart, NotShown };
// Shows a batch within its room; how each message went, or none when the
// output failed.
using ShowInParts = std::function<std::optional<std::vector<ShownAs>>(const std::vector<SpoolMessage>&)>;

// As take_unread, for a reader that may show a message in part: whole ones
// count as delivered, ones shown in part as shown in part (no reader takes
// them again; show_whole shows the rest), and ones not shown wait again (the
// `.has-messages` marker says so). Answers how many were shown, whole or in
// part.
Result<std::size_t> take_unread_in_parts(Spool& spool, const ShowInParts& show, const ClaimFilter& filter = {},
                                         const Deadline& deadline = Deadline::none());

// The waiting messages, oldest first; nothing is marked. A perch without a
// spool has none, and no spool is created for it.
Result<std::vector<SpoolMessage>> peek_unread(Spool& spool, const Deadline& deadline = Deadline::none());

}  // namespace lumo
