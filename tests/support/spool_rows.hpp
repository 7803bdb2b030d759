#pragma once

// Looking into a perch's spool from the tests, without going through the code
// under test.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/util/sqlite.hpp"

namespace lumo::testing_support {

struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t ttl_seconds = 0;
  std::int64_t delivered = 0;
  std::int64_t deferred = 0;
  std::string message_id;
};

// Every row of the spool in `perch_dir`, in insertion order; none when there
// is no spool (nothing is created) or it cannot be read.
std::vector<SpoolRow> spool_rows(const std::filesystem::path& perch_dir);

// Sets the `delivered` column of the rows, in insertion order, as a reader
// would have left it (a test that shows the same rows to several readers).
void set_delivered(const std::filesystem::path& perch_dir, const std::vector<std::int64_t>& states);

// The bodies of `spool_rows`, in the same order.
std::vector<std::string> spool_bodies(const std::filesystem::path& perch_dir);

// The answer of the spool's integrity check ("ok" for a sound database).
std::string spool_integrity(const std::filesystem::path& perch_dir);

// A spool of the documented layout (the seven columns, none of those lumo
// adds), in write-ahead mode, whose write lock another writer holds (this
// object's own connection, inside a transaction that has written a row)
// until it goes away; the row is never committed. `held()` tells whether
// all of that worked.
class LockedPlainSpool {
 public:
  explicit LockedPlainSpool(const std::filesystem::path& perch_dir);
  ~LockedPlainSpool();
  LockedPlainSpool(const LockedPlainSpool&) = delete;
  LockedPlainSpool& operator=(const LockedPlainSpool&) = delete;
  bool held() const { return held_; }

 private:
  std::optional<sqlite::Database> db_;
  bool held_ = false;
};

}  // namespace lumo::testing_support
