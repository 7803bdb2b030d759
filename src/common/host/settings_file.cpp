#include "common/host/settings_file.hpp"

#include <chrono>
#include <optional>

#include "common/platform/file_lock.hpp"

namespace lumo {
namespace {

// How long an install waits for another one to finish, and how often a file
// that another program keeps changing is read and changed again.
constexpr std::chrono::seconds kLockWait{10};
constexpr int kTries = 5;

// The file's text, none when it is missing. What is there is looked at
// before anything is opened: a pipe or a socket is never opened (a pipe
// could block the read), a link never followed.
Result<std::optional<std::string>> read_settings(const fs::Path& path, std::size_t max_bytes) {
  switch (fs::kind(path)) {
    case fs::Kind::Absent: return std::optional<std::string>();
    case fs::Kind::File: {
      auto read = fs::read_regular_file(path, max_bytes);
      if (!read) return fail(read.error().message + "; left unchanged");
      return std::optional<std::string>(std::move(*read));
    }
    case fs::Kind::Link: return fail(fs::path_text(path) + " is a link, not a settings file; left unchanged");
    case fs::Kind::Directory: return fail(fs::path_text(path) + " is a directory, not a settings file; left unchanged");
    case fs::Kind::Other: break;
  }
  return fail(fs::path_text(path) + " is not a regular file (a pipe, socket or device); left unchanged");
}

Result<std::string> changed_text(const fs::Path& path, const SettingsChangeFn& change, std::string_view text,
                                 bool& changed) {
  auto result = change(text, changed);
  if (!result) return fail(fs::path_text(path) + " " + result.error().message + "; left unchanged");
  return result;
}

}  // namespace

Result<json::Editable> settings_object(std::string_view text) {
  bool blank = true;
  for (char c : text) blank = blank && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
  if (blank) return json::Editable::object();
  auto read = json::parse_editable(text);
  if (!read) return fail("is not valid JSON");
  if (!read->is_object()) return fail("does not hold a JSON object");
  return std::move(*read);
}

Result<EditedSettings> edit_settings_file(const fs::Path& path, bool make, std::size_t max_bytes,
                                          const SettingsChangeFn& change, bool dry_run) {
  EditedSettings edited;
  TRY_ASSIGN(auto first, read_settings(path, max_bytes));
  if (!first && !make) return edited;
  if (dry_run) {
    TRY_ASSIGN(edited.text, changed_text(path, change, first.value_or(""), edited.changed));
    return edited;
  }
  if (auto made = fs::create_directories(path.parent_path()); !made) return std::unexpected(made.error());
  auto lock = platform::FileLock::acquire_directory(path.parent_path(), std::chrono::steady_clock::now() + kLockWait);
  if (!lock) return fail(lock.error().message + "; " + fs::path_text(path) + " left unchanged");
  for (int attempt = 0; attempt < kTries; ++attempt) {
    TRY_ASSIGN(const auto before, read_settings(path, max_bytes));
    if (!before && !make) return EditedSettings{};
    TRY_ASSIGN(std::string after, changed_text(path, change, before.value_or(""), edited.changed));
    if (!edited.changed) {
      edited.text = std::move(after);
      return edited;
    }
    // The host writes its files without this lock: replace only what was read.
    TRY_ASSIGN(const auto again, read_settings(path, max_bytes));
    if (again != before) continue;
    const fs::ReplaceRules rules{.regular_only = true, .owner_only_when_new = true, .keep_owner = true};
    if (auto written = fs::replace_file(path, after, rules); !written) {
      return fail(written.error().message + "; left unchanged");
    }
    TRY_ASSIGN(const auto now, read_settings(path, max_bytes));
    bool still_to_do = true;
    if (now && changed_text(path, change, *now, still_to_do) && !still_to_do) {
      edited.text = std::move(after);
      return edited;
    }
  }
  return fail(fs::path_text(path) + " was changed by another program each time it was about to be written (" +
              std::to_string(kTries) + " tries); lumo's change is not in it: run the command again");
}

}  // namespace lumo
