#include "common/host/hook_settings.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/lumery.hpp"
#include "common/platform/env.hpp"
#include "common/util/display.hpp"
#include "common/util/json.hpp"
#include "common/host/host_config.hpp"
#include "common/host/settings_file.hpp"

namespace lumo {
namespace {

// Keeps the user's member order and each number's text as written.
using Settings = json::Editable;

constexpr std::size_t kMaxSettingsBytes = 1 << 20;
constexpr std::size_t kMaxProblemBytes = 200;
constexpr int kHookTimeoutSeconds = 10;
// The waiter runs for as long as the session idles; a day is longer than any
// idle worth waking from.
constexpr int kWaitTimeoutSeconds = 24 * 60 * 60;

struct HookRow {
  const char* event;
  const char* word;
  bool wakes;  // runs in the background, and its status 2 wakes the session
};
constexpr std::array<HookRow, 6> kHooks{{{"SessionStart", "session-start", false},
                                          {"UserPromptSubmit", "user-prompt-submit", false},
                                          {"PostToolUse", "post-tool-use", false},
                                          {"Stop", "stop", false},
                                          {"Stop", "wait", true},
                                          {"SessionEnd", "session-end", false}}};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hook_word(std::string_view word) {
  for (const auto& row : kHooks) {
    if (word == row.word) return true;
  }
  return false;
}

// A program as a command line names it: without the spaces around it and
// the quotes it may be in.
std::string unquoted(std::string_view program) {
  while (!program.empty() && program.front() == ' ') program.remove_prefix(1);
  while (!program.empty() && program.back() == ' ') program.remove_suffix(1);
  if (program.size() >= 2 && (program.front() == '"' || program.front() == '\'') && program.back() == program.front())
    program = program.substr(1, program.size() - 2);
  return std::string(program);
}

// A program named lumo, in any directory, with or without ".exe" or quotes.
bool names_lumo(std::string_view command_program) {
  const std::string text = unquoted(command_program);
  std::string_view program = text;
  const auto slash = program.find_last_of("/\\");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  const std::string name = lowered(program);
  return name == "lumo" || name == "lumo.exe";
}

// An entry is lumo's when it runs a program named lumo with `hook` and one of
// the hook words: as arguments of the exec form, or in the command line of
// the older form ("lumo hook stop").
bool is_own_entry(const Settings& entry) {
  if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string()) return false;
  const std::string command = entry["command"].get<std::string>();
  if (entry.contains("args")) {
    const Settings& args = entry["args"];
    return names_lumo(command) && args.is_array() && args.size() == 2 && args[0].is_string() &&
           args[0].get<std::string>() == "hook" && args[1].is_string() && is_hook_word(args[1].get<std::string>());
  }
  const auto at = command.rfind(" hook ");
  if (at == std::string::npos || !names_lumo(std::string_view(command).substr(0, at))) return false;
  std::string_view word = std::string_view(command).substr(at + 6);
  while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
  return is_hook_word(word);
}

// The exec form: the host starts `program` itself with the arguments, no
// shell and no PATH involved.
Settings own_group(const HookRow& row, std::string_view program) {
  Settings entry = Settings::object();
  entry["type"] = "command";
  entry["command"] = std::string(program);
  entry["args"] = Settings::array({"hook", row.word});
  if (row.wakes) {
    entry["async"] = true;
    entry["asyncRewake"] = true;
  }
  entry["timeout"] = row.wakes ? kWaitTimeoutSeconds : kHookTimeoutSeconds;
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
    TRY_ASSIGN(const fs::Path dir, claude_config_dir());
    return dir / "settings.json";
  }
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail("cannot find the current directory");
  return cwd / ".claude" / (scope == SettingsScope::Project ? "settings.json" : "settings.local.json");
}

Result<std::string> merged_settings(std::string_view text, bool install, std::string_view program, bool& changed) {
  TRY_ASSIGN(Settings settings, settings_object(text));
  const Settings before = settings;
  const bool had_hooks = settings.contains("hooks");
  Settings& hooks = settings["hooks"];
  if (!had_hooks) hooks = Settings::object();
  if (!hooks.is_object()) return fail("has a \"hooks\" member that is not an object");
  // Every own entry goes first, of whatever form and program; then the
  // current ones are added, so installing again and upgrading are the same.
  for (const auto& row : kHooks) {
    if (auto removed = remove_own(hooks, row.event); !removed) return std::unexpected(removed.error());
  }
  if (install) {
    for (const auto& row : kHooks) {
      if (!hooks.contains(row.event)) hooks[row.event] = Settings::array();
      hooks[row.event].push_back(own_group(row, program));
    }
  }
  if (hooks.empty() && (!had_hooks || !before["hooks"].empty())) settings.erase("hooks");
  // Compared as written: a number the program puts in equals the same
  // number read from the file, though one is held as text.
  std::string after = json::dump_editable(settings);
  changed = after != json::dump_editable(before);
  return changed ? after : std::string(text);
}

Result<SettingsChange> change_hook_settings(const fs::Path& path, bool install, std::string_view program,
                                            bool dry_run) {
  SettingsChange change{path, false, {}};
  // The file may hold secrets (keys in `env`): a new one is private, and a
  // replaced one keeps its permissions and owner.
  TRY_ASSIGN(auto edited, edit_settings_file(
                              path, install, kMaxSettingsBytes,
                              [&](std::string_view text, bool& changed) {
                                return merged_settings(text, install, program, changed);
                              },
                              dry_run));
  change.changed = edited.changed;
  change.text = std::move(edited.text);
  return change;
}

Result<std::vector<InstalledHook>> installed_hooks(const fs::Path& path) {
  std::vector<InstalledHook> found;
  switch (fs::kind(path)) {
    case fs::Kind::Absent: return found;
    case fs::Kind::File: break;
    default: return fail(fs::path_text(path) + " is not a regular file");
  }
  TRY_ASSIGN(const std::string text, fs::read_regular_file(path, kMaxSettingsBytes));
  auto settings = json::parse_editable(text);
  if (!settings || !settings->is_object()) return fail(fs::path_text(path) + " does not hold a JSON object");
  if (!settings->contains("hooks") || !(*settings)["hooks"].is_object()) return found;
  for (const auto& [event, groups] : (*settings)["hooks"].items()) {
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
      for (const auto& entry : group["hooks"]) {
        if (!is_own_entry(entry)) continue;
        const std::string command = entry["command"].get<std::string>();
        const bool exec_form = entry.contains("args");
        found.push_back({event, exec_form ? command : unquoted(command.substr(0, command.rfind(" hook "))), exec_form});
      }
    }
  }
  return found;
}

std::string hook_problem_line(std::string_view problem) {
  problem = problem.substr(0, problem.find('\n'));
  if (problem.size() > kMaxProblemBytes) problem = problem.substr(0, kMaxProblemBytes);
  return escape_for_terminal(problem);
}

}  // namespace lumo
