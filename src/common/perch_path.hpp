#pragma once

// Where a perch identifier's directory is: flat in the lumery directory, or in
// the `nested` directory of its parent for avel and worker perches. The path
// follows from the identifier alone; nothing on disk is examined.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/util/fs.hpp"

namespace lumo {

enum class PerchKind { Self_, Avel, Worker, Spine, Touch };

// The kind as written in messages: "Self_", "Avel", "Worker", "Spine", "Touch".
std::string_view perch_kind_name(PerchKind kind);

PerchKind classify_perch_id(std::string_view id);
std::optional<std::string> infer_parent_id(std::string_view id, PerchKind kind);

Result<fs::Path> resolve_perch_dir(std::string_view id,
                                   std::optional<std::string_view> parent_id = std::nullopt);
Result<fs::Path> resolve_ready_path(std::string_view id,
                                    std::optional<std::string_view> parent_id = std::nullopt);

}  // namespace lumo
