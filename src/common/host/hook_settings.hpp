#pragma once

// Adding lumo's hooks to the host's settings files and taking them out again.
// Only lumo's own entries are touched: every other setting and hook keeps its
// value and place (a number its very text), and installing twice changes
// nothing the second time.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/util/fs.hpp"

namespace lumo {

enum class SettingsScope { User, Project, Local };

// settings.json in the host's user directory (claude_config_dir), or
// .claude/settings.json or .claude/settings.local.json under the current
// directory.
Result<fs::Path> hook_settings_path(SettingsScope scope);

struct SettingsChange {
  fs::Path path;
  bool changed = false;
  std::string text;  // the file's content after the change
};

// The settings text with lumo's hook entries added (install) or removed.
// Each entry runs `program` (an absolute path) with `hook` and the event's
// word as its arguments; the waiter's entry runs in the background and wakes
// the session. Entries lumo wrote before, in any form and naming any lumo
// program, are replaced. Errors: the text is not JSON, or the settings or
// their `hooks` do not have the shape the host reads (objects and arrays
// where it expects them).
Result<std::string> merged_settings(std::string_view text, bool install, std::string_view program, bool& changed);

// Reads the settings file (missing: no settings), works out the change and,
// unless `dry_run`, writes it whole through a temporary file and a rename
// that keeps the file's permissions and owner (a new file is private). A
// file that is a link, not a plain file (a pipe is never opened), too large
// or not valid JSON is left untouched and is an error. Numbers keep the text
// they were written with.
Result<SettingsChange> change_hook_settings(const fs::Path& path, bool install, std::string_view program,
                                            bool dry_run);

// One of lumo's entries in a settings file: the program it runs, and whether
// it names it in the exec form (command + args) or inside a command line.
struct InstalledHook {
  std::string event;
  std::string program;
  bool exec_form = false;
};

// lumo's entries in the settings file at `path`: none when the file is
// missing. Errors: not a regular file, too large, or not a JSON object.
Result<std::vector<InstalledHook>> installed_hooks(const fs::Path& path);

// A problem of a hook or of its settings as one short line for a person:
// its first line, cut to a readable length, escaped for a terminal.
std::string hook_problem_line(std::string_view problem);

}  // namespace lumo
