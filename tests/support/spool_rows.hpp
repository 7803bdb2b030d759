#pragma once

// Looking into a perch's spool from the tests, without going through the code
// under test.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumo::testing_support {

struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t ttl_seconds = 0;
  std::int64_t delivered = 0;
  std::int64_t deferred = 0;
};

// Every row of the spool in `perch_dir`, in insertion order; none when there
// is no spool (nothing is created) or it cannot be read.
std::vector<SpoolRow> spool_rows(const std::filesystem::path& perch_dir);

// The bodies of `spool_rows`, in the same order.
std::vector<std::string> spool_bodies(const std::filesystem::path& perch_dir);

// The answer of the spool's integrity check ("ok" for a sound database).
std::string spool_integrity(const std::filesystem::path& perch_dir);

}  // namespace lumo::testing_support
