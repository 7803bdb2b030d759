#pragma once

// What a view of the home knows of each spool, kept between looks so that a
// look costs what changed: a spool is opened again only when the proof read
// from its files (sqlite::read_unchanged_proof) differs from the one its
// summary was read with, when there is no proof, or when a waiting message
// has expired since. Otherwise the kept summary is the spool's content.
//
// `top` keeps one in memory; `list` keeps the counts in the lumery's file
// `.spool-counts` (docs/formats.md), read as untrusted: a file that is a link,
// not a plain file, larger than its bound or malformed in any line is
// ignored whole.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/error.hpp"
#include "common/spool.hpp"
#include "common/util/fs.hpp"

namespace lumo {

// Database files up to this size are read whole to prove them unchanged
// when their log is empty; a larger one is opened at every look.
inline constexpr std::size_t kProofContentCap = 8u << 20;

// The most the counts file (lumery/.spool-counts) may hold.
inline constexpr std::size_t kSpoolCountsMaxBytes = 64u << 20;

class SpoolCache {
 public:
  // The summary of the spool of `perch_dir` at the second `now`, known in
  // this cache by `key` (its directory below the lumery, '/'-separated).
  // Counts only unless `full`; the spool's waits for locks within `deadline`.
  // Safe to call from several threads at once.
  Result<SpoolSummary> summary(const std::string& key, const fs::Path& perch_dir, bool full, std::int64_t now,
                               const Deadline& deadline = Deadline::none());

  // How many spools the calls so far had to open.
  std::size_t opened() const;
  // True when a call changed what is kept (an entry added, replaced or removed).
  bool changed() const;
  // Forgets the entries whose key is not in `keys` (perches that are gone).
  void keep_only(const std::unordered_set<std::string>& keys);

  // The counts file: loaded in place of what is kept (nothing when missing,
  // unreadable or malformed), and saved whole (private, replaced
  // atomically). Only the counts are kept in the file; full summaries live
  // in memory only.
  void load(const fs::Path& file);
  Result<void> save(const fs::Path& file) const;

 private:
  struct Entry {
    std::string proof;
    SpoolSummary summary;
    bool full = false;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t opened_ = 0;
  bool changed_ = false;
};

}  // namespace lumo
