/*
 * Spares opening spools whose files have not changed, by keeping a summary per key beside the
 * digest it was read with. A look first takes a proof from the files, answers from the kept entry
 * if that still holds, and otherwise reads the spool and replaces or drops the entry. One mutex
 * guards the entries, the counter and the changed flag, and is let go during file work so that a
 * slow spool does not hold up other threads. Loading swaps the whole map, so it belongs before the
 * looks.
 */
#include "common/spool_cache.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include "common/text/utf8.hpp"

namespace lumo {
namespace {

constexpr std::string_view kFirstLine = "lumo spool counts 1";

// The whole text must be one decimal number: "12x", "+5", an empty field and a value beyond 64
// bits are refused, while "-1" passes and is left to the caller.
std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool is_digest(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A key may be written when it cannot break a line apart.
bool writable_key(std::string_view key) {
  // The length 4 is spelled out because the literal holds a NUL, at which a plain conversion would
  // stop.
  return !key.empty() && utf8::is_valid(key) && key.find_first_of(std::string_view("\t\n\r\0", 4)) == std::string_view::npos;
}

}  // namespace

Result<SpoolSummary> SpoolCache::summary(const std::string& key, const fs::Path& perch_dir, bool full,
                                         std::int64_t now, const Deadline& deadline) {
  bool known = false;
  {
    const std::lock_guard lock(mutex_);
    known = entries_.contains(key);
  }
  // Without a kept summary there is nothing to prove: the spool is read.
  // Nor is there for a spool this process holds open (see held_by_this_process).
  const sqlite::UnchangedProof proof = known && !held_by_this_process(perch_dir)
                                           ? sqlite::read_unchanged_proof(perch_dir / kSpoolName, kProofContentCap)
                                           : sqlite::UnchangedProof{};
  if (proof.kind == sqlite::ProofKind::Absent) {
    // No spool: nothing waits, and nothing is created to say so.
    const std::lock_guard lock(mutex_);
    if (entries_.erase(key) > 0) changed_ = true;
    return SpoolSummary{};
  }
  if (proof.kind == sqlite::ProofKind::Proof) {
    const std::lock_guard lock(mutex_);
    // Looked up again, since another thread may have dropped or replaced the entry while the proof
    // was read.
    const auto found = entries_.find(key);
    // A full entry also answers a look for counts, but not the other way round. With valid_until
    // 100 the entry serves at second 100 and no longer at 101.
    if (found != entries_.end() && found->second.proof == proof.digest && (found->second.full || !full) &&
        now <= found->second.summary.valid_until) {
      return found->second.summary;
    }
  }
  // Runs without the mutex, so two threads may read the same spool at once; the one that finishes
  // last decides what is kept.
  auto read = read_spool_summary(perch_dir, full, now, kProofContentCap, deadline);
  const std::lock_guard lock(mutex_);
  ++opened_;
  if (!read) {
    // After a failed read the old summary must not answer a later look.
    if (entries_.erase(key) > 0) changed_ = true;
    return std::unexpected(read.error());
  }
  if (read->proof.kind == sqlite::ProofKind::Proof) {
    // Stores how this look was made: a look for counts replaces an outdated full entry by one with
    // counts.
    entries_[key] = Entry{read->proof.digest, read->summary, full};
    changed_ = true;
  } else if (entries_.erase(key) > 0) {
    changed_ = true;
  }
  return std::move(read->summary);
}

std::size_t SpoolCache::opened() const {
  const std::lock_guard lock(mutex_);
  return opened_;
}

bool SpoolCache::changed() const {
  const std::lock_guard lock(mutex_);
  return changed_;
}

void SpoolCache::keep_only(const std::unordered_set<std::string>& keys) {
  const std::lock_guard lock(mutex_);
  if (std::erase_if(entries_, [&keys](const auto& item) { return !keys.contains(item.first); }) > 0) changed_ = true;
}

// The file: the line "lumo spool counts 1", then one line per spool:
// key, proof digest, pending, valid_until, separated by tabs.
void SpoolCache::load(const fs::Path& file) {
  const auto text = fs::read_regular_file(file, kSpoolCountsMaxBytes);
  if (!text) return;
  std::string_view rest = *text;
  const auto first_end = rest.find('\n');
  if (first_end == std::string_view::npos || rest.substr(0, first_end) != kFirstLine) return;
  rest.remove_prefix(first_end + 1);
  // Filled apart and swapped in at the end, so each early return leaves the kept entries as they
  // were.
  std::unordered_map<std::string, Entry> entries;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return;  // a torn last line: the whole file is suspect
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    std::vector<std::string_view> fields;
    for (;;) {
      const auto tab = line.find('\t');
      fields.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (fields.size() != 4 || !writable_key(fields[0]) || !is_digest(fields[1])) return;
    const auto pending = number(fields[2]);
    const auto valid_until = number(fields[3]);
    if (!pending || *pending < 0 || !valid_until) return;
    // `full` stays false, so a loaded entry cannot answer a full look.
    Entry entry;
    entry.proof = std::string(fields[1]);
    entry.summary.pending = *pending;
    entry.summary.valid_until = *valid_until;
    if (!entries.emplace(std::string(fields[0]), std::move(entry)).second) return;  // a key twice
  }
  const std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
}

Result<void> SpoolCache::save(const fs::Path& file) const {
  std::string text(kFirstLine);
  text += '\n';
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : entries_) {
      // One such key in the file would make load refuse all of it.
      if (!writable_key(key)) continue;
      text += key + '\t' + entry.proof + '\t' + std::to_string(entry.summary.pending) + '\t' +
              std::to_string(entry.summary.valid_until) + '\n';
    }
  }
  // No flush is asked for: losing this file costs no more than opening the spools again.
  return fs::replace_file(file, text, {.regular_only = true, .owner_only_when_new = true, .flush = false});
}

}  // namespace lumo
