#include "lumo/host/hook_settings.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/lumery.hpp"
#include "common/platform/env.hpp"
#include "common/util/json.hpp"

namespace lumo {
namespace {

// Keeps the user's member order and each number's text as written.
using Settings = json::Editable;

constexpr std::size_t kMaxSettingsBytes = 1 << 20;
constexpr int kHookTimeoutSeconds = 10;

struct HookRow {
  const char* event;
  const char* word;
};
constexpr std::array<HookRow, 4> kHooks{{{"SessionStart", "session-start"},
                                          {"UserPromptSubmit", "user-prompt-submit"},
                                          {"Stop", "stop"},
                                          {"SessionEnd", "session-end"}}};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An entry is lumo's when it runs a program named lumo (any directory, with or
// without ".exe" or quotes) with `hook` and one of the hook words.
bool is_own_entry(const Settings& entry) {
  if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string()) return false;
  const std::string command = entry["command"].get<std::string>();
  const auto at = command.rfind(" hook ");
  if (at == std::string::npos) return false;
  std::string_view program = std::string_view(command).substr(0, at);
  while (!program.empty() && program.front() == ' ') program.remove_prefix(1);
  if (program.size() >= 2 && (program.front() == '"' || program.front() == '\'') && program.back() == program.front())
    program = program.substr(1, program.size() - 2);
  const auto slash = program.find_last_of("/\\");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  const std::string name = lowered(program);
  if (name != "lumo" && name != "lumo.exe") return false;
  std::string_view word = std::string_view(command).substr(at + 6);
  while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
  for (const auto& row : kHooks) {
    if (word == row.word) return true;
  }
  return false;
}

Settings own_group(const HookRow& row) {
  Settings entry = Settings::object();
  entry["type"] = "command";
  entry["command"] = std::string("lumo hook ") + row.word;
  entry["timeout"] = kHookTimeoutSeconds;
  Settings group = Settings::object();
  group["matcher"] = "";
  group["hooks"] = Settings::array({entry});
  return group;
}

// Drops lumo's entries from one event's groups, and the groups (then the
// event) that only held them. Other groups stay as they are.
Result<void> remove_own(Settings& hooks, const char* event) {
  if (!hooks.contains(event)) return {};
  Settings& groups = hooks[event];
  if (!groups.is_array()) return fail(std::string("the settings' hooks.") + event + " is not a list");
  Settings kept = Settings::array();
  bool removed = false;
  for (Settings& group : groups) {
    if (group.is_object() && group.contains("hooks") && group["hooks"].is_array()) {
      Settings entries = Settings::array();
      for (Settings& entry : group["hooks"]) {
        if (is_own_entry(entry)) {
          removed = true;
        } else {
          entries.push_back(std::move(entry));
        }
      }
      const bool emptied = entries.empty() && !group["hooks"].empty();
      group["hooks"] = std::move(entries);
      if (emptied) continue;
    }
    kept.push_back(std::move(group));
  }
  if (removed && kept.empty()) {
    hooks.erase(event);
  } else {
    groups = std::move(kept);
  }
  return {};
}

}  // namespace

Result<fs::Path> hook_settings_path(SettingsScope scope) {
  if (scope == SettingsScope::User) {
    auto home = user_home_dir();
    if (!home) return std::unexpected(home.error());
    return *home / ".claude" / "settings.json";
  }
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail("cannot find the current directory");
  return cwd / ".claude" / (scope == SettingsScope::Project ? "settings.json" : "settings.local.json");
}

Result<std::string> merged_settings(std::string_view text, bool install, bool& changed) {
  Settings settings = Settings::object();
  bool blank = true;
  for (char c : text) blank = blank && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
  if (!blank) {
    auto read = json::parse_editable(text);
    if (!read) return fail("is not valid JSON");
    settings = std::move(*read);
    if (!settings.is_object()) return fail("does not hold a JSON object");
  }
  const Settings before = settings;
  const bool had_hooks = settings.contains("hooks");
  Settings& hooks = settings["hooks"];
  if (!had_hooks) hooks = Settings::object();
  if (!hooks.is_object()) return fail("has a \"hooks\" member that is not an object");
  for (const auto& row : kHooks) {
    if (auto removed = remove_own(hooks, row.event); !removed) return std::unexpected(removed.error());
    if (install) {
      if (!hooks.contains(row.event)) hooks[row.event] = Settings::array();
      hooks[row.event].push_back(own_group(row));
    }
  }
  if (hooks.empty() && (!had_hooks || !before["hooks"].empty())) settings.erase("hooks");
  // Compared as written: a number the program puts in equals the same
  // number read from the file, though one is held as text.
  std::string after = json::dump_editable(settings);
  changed = after != json::dump_editable(before);
  return changed ? after : std::string(text);
}

Result<SettingsChange> change_hook_settings(const fs::Path& path, bool install, bool dry_run) {
  SettingsChange change{path, false, {}};
  std::string text;
  // What is there is looked at before anything is opened: a pipe or a socket
  // is never opened (a pipe could block the read), a link never followed.
  switch (fs::kind(path)) {
    case fs::Kind::Absent:
      if (!install) return change;
      break;
    case fs::Kind::File: {
      auto read = fs::read_regular_file(path, kMaxSettingsBytes);
      if (!read) return fail(read.error().message + "; left unchanged");
      text = std::move(*read);
      break;
    }
    case fs::Kind::Link: return fail(fs::path_text(path) + " is a link, not a settings file; left unchanged");
    case fs::Kind::Directory: return fail(fs::path_text(path) + " is a directory, not a settings file; left unchanged");
    case fs::Kind::Other:
      return fail(fs::path_text(path) + " is not a regular file (a pipe, socket or device); left unchanged");
  }
  auto merged = merged_settings(text, install, change.changed);
  if (!merged) return fail(fs::path_text(path) + " " + merged.error().message + "; left unchanged");
  change.text = std::move(*merged);
  if (!change.changed || dry_run) return change;
  if (auto made = fs::create_directories(path.parent_path()); !made) return std::unexpected(made.error());
  // The file may hold secrets (keys in `env`): a new one is private, and a
  // replaced one keeps its permissions and owner.
  const fs::ReplaceRules rules{.regular_only = true, .owner_only_when_new = true};
  if (auto written = fs::replace_file(path, change.text, rules); !written) return std::unexpected(written.error());
  return change;
}

}  // namespace lumo
