#include "lumo/doctor/checks_host.hpp"

#include <string>
#include <vector>

#include "common/host/hook_settings.hpp"
#include "common/perch.hpp"
#include "common/platform/env.hpp"
#include "common/util/display.hpp"
#include "common/util/fs.hpp"
#include "common/util/words.hpp"

namespace lumo {
namespace {

constexpr const char* kName = "host hooks";

struct Scope {
  SettingsScope scope;
  const char* option;
};
constexpr Scope kScopes[] = {
    {SettingsScope::User, "--user"}, {SettingsScope::Project, "--project"}, {SettingsScope::Local, "--local"}};

// The host starts an entry's program itself: an absolute path to a file.
bool startable(const InstalledHook& hook) {
  const fs::Path program = fs::to_path(hook.program);
  return hook.exec_form && program.is_absolute() && fs::kind(program) == fs::Kind::File;
}

std::string session_words() {
  const auto id = platform::env_var("LUMO");
  if (id && is_valid_perch_id(*id))
    return "this shell is session perch " + quoted_for_terminal(*id) + " (set from the host's env file)";
  return "this shell is not in a host session ($LUMO is not set)";
}

}  // namespace

CheckRecords check_host_hooks(const Home& /*home*/, bool /*fix*/) {
  std::vector<std::string> installed;
  std::vector<std::string> looked;
  for (const Scope& scope : kScopes) {
    const auto path = hook_settings_path(scope.scope);
    if (!path) continue;
    const std::string where = quoted_for_terminal(fs::path_text(*path));
    looked.push_back(where);
    const auto hooks = installed_hooks(*path);
    if (!hooks) {
      return single_record(CheckRecord{kName, CheckStatus::Warn,
                                       hook_problem_line(hooks.error().message) + ": fix it, then run lumo hook install " +
                                           scope.option});
    }
    if (hooks->empty()) continue;
    for (const InstalledHook& hook : *hooks) {
      if (startable(hook)) continue;
      const std::string program = quoted_for_terminal(hook.program);
      const fs::Path path = fs::to_path(hook.program);
      const std::string why = !path.is_absolute() ? program + " by name, which the host looks up without your PATH"
                              : fs::kind(path) != fs::Kind::File ? program + ", which is not there"
                                                                 : program + " in the older command-line form";
      return single_record(CheckRecord{kName, CheckStatus::Warn,
                                       where + " runs " + why + ": run lumo hook install " + scope.option});
    }
    installed.push_back(where + " (runs " + quoted_for_terminal(hooks->front().program) + ")");
  }
  if (installed.empty()) {
    return single_record(CheckRecord{kName, CheckStatus::Warn,
                                     "no lumo hooks in " + words::listed(looked) +
                                         ": run lumo hook install (or --project, --local); " + session_words()});
  }
  return single_record(
      CheckRecord{kName, CheckStatus::Pass, "installed in " + words::listed(installed) + "; " + session_words()});
}

}  // namespace lumo
