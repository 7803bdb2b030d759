#include "common/unread.hpp"

#include "common/perch.hpp"
#include "common/platform/process.hpp"

namespace lumo {

Result<std::size_t> take_unread(Spool& spool, const ShowMessages& show, const ClaimFilter& filter,
                                const Deadline& deadline) {
  return take_unread_in_parts(spool, [&](const std::vector<SpoolMessage>& batch) -> std::optional<std::vector<ShownAs>> {
    if (!show(batch)) return std::nullopt;
    return std::vector<ShownAs>(batch.size(), ShownAs::Whole);
  }, filter, deadline);
}

Result<std::size_t> take_unread_in_parts(Spool& spool, const ShowInParts& show, const ClaimFilter& filter,
                                         const Deadline& deadline) {
  const fs::Path& perch_dir = spool.dir();
  // Reading never creates a spool: a perch without one has nothing waiting.
  if (fs::kind(perch_dir / kSpoolName) == fs::Kind::Absent) return 0;
  const bool takes_all = !filter.from_id && !filter.limit && !fs::is_symlink(perch_dir);
  if (takes_all) fs::remove_file(perch_dir / kHasMessagesName);
  const std::uint32_t reader = platform::current_pid();
  auto claimed = claim_pending(spool, reader, filter, deadline);
  if (!claimed) return std::unexpected(claimed.error());
  if (claimed->empty()) return 0;
  std::vector<std::int64_t> ids;
  for (const SpoolMessage& message : *claimed) ids.push_back(message.id);
  const auto shown = show(*claimed);
  if (!shown || shown->size() != claimed->size()) {
    (void)release_claimed(spool, reader, ids, deadline);
    return fail("the messages could not be written out; they wait again");
  }
  std::vector<std::int64_t> whole, in_part, not_shown;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ((*shown)[i] == ShownAs::Whole ? whole : (*shown)[i] == ShownAs::InPart ? in_part : not_shown).push_back(ids[i]);
  }
  if (!not_shown.empty()) {
    (void)release_claimed(spool, reader, not_shown, deadline);
    if (takes_all) (void)fs::write_file(perch_dir / kHasMessagesName, "");
  }
  TRY(mark_shown_in_part(spool, reader, in_part, deadline));
  TRY(confirm_claimed(spool, reader, whole, deadline));
  return whole.size() + in_part.size();
}

Result<std::vector<SpoolMessage>> peek_unread(Spool& spool, const Deadline& deadline) {
  if (!fs::exists(spool.dir() / kSpoolName)) return std::vector<SpoolMessage>{};
  return pending_messages(spool, deadline);
}

}  // namespace lumo
