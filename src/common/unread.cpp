#include "common/unread.hpp"

#include "common/perch.hpp"
#include "common/platform/process.hpp"

namespace lumo {

Result<std::size_t> take_unread(const fs::Path& perch_dir, const ShowMessages& show, const ClaimFilter& filter,
                                const Deadline& deadline) {
  HeldSpool spool(perch_dir);
  return take_unread(spool, show, filter, deadline);
}

Result<std::size_t> take_unread(HeldSpool& spool, const ShowMessages& show, const ClaimFilter& filter,
                                const Deadline& deadline) {
  const fs::Path& perch_dir = spool.dir();
  // Reading never creates a spool: a perch without one has nothing waiting.
  if (fs::kind(perch_dir / kSpoolName) == fs::Kind::Absent) return 0;
  if (!filter.from_id && !filter.limit && !fs::is_symlink(perch_dir)) fs::remove_file(perch_dir / kHasMessagesName);
  const std::uint32_t reader = platform::current_pid();
  auto claimed = claim_pending(spool, reader, filter, deadline);
  if (!claimed) return std::unexpected(claimed.error());
  if (claimed->empty()) return 0;
  std::vector<std::int64_t> ids;
  for (const SpoolMessage& message : *claimed) ids.push_back(message.id);
  if (!show(*claimed)) {
    (void)release_claimed(spool, reader, ids, deadline);
    return fail("the messages could not be written out; they wait again");
  }
  if (auto confirmed = confirm_claimed(spool, reader, ids, deadline); !confirmed) {
    return std::unexpected(confirmed.error());
  }
  return claimed->size();
}

Result<std::vector<SpoolMessage>> peek_unread(const fs::Path& perch_dir, const Deadline& deadline) {
  if (!fs::exists(perch_dir / kSpoolName)) return std::vector<SpoolMessage>{};
  return pending_messages(perch_dir, deadline);
}

}  // namespace lumo
