#include "lumo/doctor/checks_environment.hpp"

#include <array>
#include <charconv>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/platform/env.hpp"
#include "common/spool.hpp"
#include "common/text/utf8.hpp"
#include "common/util/display.hpp"
#include "common/util/words.hpp"

namespace lumo {
namespace {

constexpr std::string_view kPidPrefix = ".avel-wrapper-";
constexpr std::string_view kPidSuffix = ".pid";

bool is_set(const char* name) {
  const auto value = platform::env_var(name);
  return value && utf8::is_valid(*value);
}

bool is_pid_file_name(std::string_view name) {
  return name.size() >= kPidPrefix.size() + kPidSuffix.size() && name.starts_with(kPidPrefix) &&
         name.ends_with(kPidSuffix);
}

CheckRecord zet_layout_record(const Home& home) {
  std::vector<std::string_view> missing;
  for (const std::string_view relative : kLayoutDirs) {
    if (!fs::exists(joined_below(home.root, relative))) missing.push_back(relative);
  }
  if (missing.empty()) {
    return CheckRecord{"zet layout", CheckStatus::Pass, "all subdirectories present at " + fs::path_text(home.root)};
  }
  return CheckRecord{"zet layout", CheckStatus::Fail, "missing: " + words::joined(missing, ", ")};
}

CheckRecord env_vars_record() {
  std::vector<std::string_view> missing;
  if (!is_set("LUMO")) missing.push_back("$LUMO");
  if (!is_set("LIVE")) missing.push_back("$LIVE");
  if (missing.empty()) return CheckRecord{"env vars", CheckStatus::Pass, "$LUMO and $LIVE both set"};
  return CheckRecord{"env vars", CheckStatus::Warn,
                     "missing: " + words::joined(missing, ", ") + " (restart Claude Code to re-run the SessionStart hook)"};
}

}  // namespace

CheckRecords check_zet_layout(const Home& home, bool /*fix*/) { return single_record(zet_layout_record(home)); }

CheckRecords check_env_vars(const Home& /*home*/, bool /*fix*/) { return single_record(env_vars_record()); }

CheckRecords check_privacy(const Home& home, bool /*fix*/) {
  std::vector<std::string> open;
  bool told = false;
  const auto look = [&](const fs::Path& path, std::string what) {
    const auto others = fs::open_to_others(path);
    told = told || others.has_value();
    if (others.value_or(false)) open.push_back(std::move(what));
  };
  look(home.root, "the home");
  look(home.lumery, "the lumery");
  look(home.registry_path(), "the registry");
  for (const fs::Path& dir : walk_perch_dirs(home.lumery)) {
    if (fs::kind(dir / kSpoolName) == fs::Kind::File) {
      look(dir / kSpoolName, "the spool of " + quoted_for_terminal(fs::name_text(dir)));
    }
  }
  if (!told) return single_record(CheckRecord{"privacy", CheckStatus::Pass, "file access is not examined on this system"});
  if (open.empty()) return single_record(CheckRecord{"privacy", CheckStatus::Pass, "the home and its spools are private to their user"});
  return single_record(CheckRecord{"privacy", CheckStatus::Warn,
                        words::listed(open) + " may be used by other users: run chmod -R go-rwx on the home"});
}

std::optional<std::uint32_t> parse_pid_file(std::string_view content) {
  std::string_view digits = utf8::trim_unicode_whitespace(content);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

CheckRecords check_pid_files(const Home& home, bool fix) {
  // Read only: a missing status directory holds no pid file.
  const fs::Path status = home.status_dir();
  std::vector<CheckRecord> records;
  auto entries = fs::kind(status) == fs::Kind::Absent ? Result<std::vector<fs::Path>>() : fs::list_directory(status);
  if (!entries) return records;
  std::uint32_t alive = 0;
  std::uint32_t dead = 0;
  for (const fs::Path& entry : *entries) {
    const std::string name = fs::name_text(entry);
    if (!is_pid_file_name(name)) continue;
    const auto content = fs::read_text(entry);
    if (!content) continue;
    const auto pid = parse_pid_file(*content);
    if (!pid) continue;
    if (file_recorded_process(*pid, fs::modified_at(entry)) != RecordedProcess::Gone) {
      ++alive;
      continue;
    }
    ++dead;
    std::string message = "dead pid " + std::to_string(*pid);
    if (fix) {
      fs::remove_file(entry);
      message += " -- removed";
    }
    records.push_back({"pid:" + name, CheckStatus::Warn, std::move(message)});
  }
  if (dead == 0) {
    records.push_back({"pid files", CheckStatus::Pass, std::to_string(alive) + " wrapper pid files, all alive"});
  }
  return records;
}

}  // namespace lumo
