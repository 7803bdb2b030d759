#include "common/perch_path.hpp"

#include <iostream>

#include "common/lumery.hpp"

namespace lumo {
namespace {

bool has_suffix_beyond(std::string_view id, std::string_view suffix) {
  return id.size() > suffix.size() && id.ends_with(suffix);
}

}  // namespace

std::string_view perch_kind_name(PerchKind kind) {
  switch (kind) {
    case PerchKind::Self_: return "Self_";
    case PerchKind::Avel: return "Avel";
    case PerchKind::Worker: return "Worker";
    case PerchKind::Spine: return "Spine";
    case PerchKind::Touch: return "Touch";
  }
  return "Self_";
}

PerchKind classify_perch_id(std::string_view id) {
  if (is_worker_name(id)) return PerchKind::Worker;
  if (has_suffix_beyond(id, "-avel")) return PerchKind::Avel;
  if (has_suffix_beyond(id, "-spine")) return PerchKind::Spine;
  if (has_suffix_beyond(id, "-touch")) return PerchKind::Touch;
  return PerchKind::Self_;
}

std::optional<std::string> infer_parent_id(std::string_view id, PerchKind kind) {
  switch (kind) {
    case PerchKind::Avel:
      if (!id.ends_with("-avel")) return std::nullopt;
      return std::string(id.substr(0, id.size() - 5));
    case PerchKind::Worker:
      if (!is_worker_name(id)) return std::nullopt;
      return std::string(id.substr(0, id.rfind("-w")));
    default:
      return std::nullopt;
  }
}

Result<fs::Path> resolve_perch_dir(std::string_view id, std::optional<std::string_view> parent_id) {
  const PerchKind kind = classify_perch_id(id);
  if (kind != PerchKind::Avel && kind != PerchKind::Worker) return perch_dir(id);
  if (parent_id) return nested_perch_dir(*parent_id, id);
  if (const auto parent = infer_parent_id(id, kind)) return nested_perch_dir(*parent, id);
  std::cerr << "perch_path: inference failed for id=" << id << " kind=" << perch_kind_name(kind)
            << ", falling back to flat\n";
  return perch_dir(id);
}

Result<fs::Path> resolve_ready_path(std::string_view id, std::optional<std::string_view> parent_id) {
  auto dir = resolve_perch_dir(id, parent_id);
  if (!dir) return dir;
  return ready_path(*dir);
}

}  // namespace lumo
