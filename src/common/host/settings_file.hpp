#pragma once

// A settings file that other programs write too (the host's own files, a
// project's .mcp.json): read whole, changed and replaced as one step under a
// lock, so that installs running at once lose nothing, and checked again
// just before and after the replace, for the host writes without the lock.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/util/fs.hpp"
#include "common/util/json.hpp"

namespace lumo {

// A settings file's text as the JSON object it holds, each member in its
// place and each number as written; blank text (no file yet) is an empty
// object. Errors, as a phrase after the file's path: not JSON, or JSON that
// is not an object.
Result<json::Editable> settings_object(std::string_view text);

// The new text for `text` (empty: no file), setting `changed`; or why the
// text cannot be changed, as a phrase after the file's path.
using SettingsChangeFn = std::function<Result<std::string>(std::string_view text, bool& changed)>;

struct EditedSettings {
  bool changed = false;
  std::string text;  // the file's content after the change (or as it is)
};

// Applies `change` to the file at `path`. A missing file is made when `make`
// (private to its owner), else left missing. Anything but a regular file is
// refused unopened. With `dry_run` nothing is locked or written.
//
// Otherwise, holding the lock of the file's directory: reads the file,
// changes the text, reads it again and replaces it only if it is still what
// was read; then reads it once more and succeeds only when the change is
// there (applying it again changes nothing). A file another program changed
// meanwhile is read and changed again, up to a few times, and then the error
// says so: the change is never reported made when it is not in the file.
// The replaced file keeps its permissions and its owner: one that cannot be
// kept (another user's file) leaves the old file in place, and the error
// says whose it is.
Result<EditedSettings> edit_settings_file(const fs::Path& path, bool make, std::size_t max_bytes,
                                          const SettingsChangeFn& change, bool dry_run);

}  // namespace lumo
