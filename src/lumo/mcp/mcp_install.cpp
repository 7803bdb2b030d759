#include "lumo/mcp/mcp_install.hpp"

#include <vector>

#include "common/host/host_config.hpp"
#include "common/host/settings_file.hpp"
#include "common/lumery.hpp"
#include "common/platform/env.hpp"
#include "common/util/json.hpp"

namespace lumo::mcp {
namespace {

using Document = json::Editable;

constexpr std::size_t kMaxFileBytes = 64u << 20;  // the host's own file keeps a history of projects
constexpr const char* kEntryName = "lumo";

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An entry runs lumo when its command's file name is lumo (or lumo.exe).
bool runs_lumo(const Document& entry) {
  if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string()) return false;
  const std::string command = entry["command"].get<std::string>();
  const auto slash = command.find_last_of("/\\");
  const std::string name = lowered(slash == std::string::npos ? command : command.substr(slash + 1));
  return name == "lumo" || name == "lumo.exe";
}

Document own_entry(const fs::Path& program, bool channel) {
  Document entry = Document::object();
  entry["type"] = "stdio";
  entry["command"] = fs::path_text(program);
  entry["args"] = channel ? Document::array({"mcp", "--channel"}) : Document::array({"mcp"});
  return entry;
}

// The members that lead to the "mcpServers" object of the scope.
std::vector<std::string> servers_location(ServerScope scope, const fs::Path& project_dir) {
  if (scope == ServerScope::Local) return {"projects", fs::path_text(project_dir), "mcpServers"};
  return {"mcpServers"};
}

Result<std::string> changed_text(std::string_view text, const std::vector<std::string>& location,
                                 const fs::Path& program, bool install, bool channel, bool& changed) {
  TRY_ASSIGN(Document document, settings_object(text));
  const std::string before = json::dump_editable(document);
  Document* servers = &document;
  std::string where;
  for (const std::string& key : location) {
    where += (where.empty() ? "" : ".") + key;
    if (!servers->contains(key)) {
      if (!install) {
        changed = false;
        return std::string(text);
      }
      (*servers)[key] = Document::object();
    }
    servers = &(*servers)[key];
    if (!servers->is_object()) return fail("has a \"" + where + "\" member that is not an object");
  }
  if (install) {
    (*servers)[kEntryName] = own_entry(program, channel);
  } else if (servers->contains(kEntryName)) {
    if (!runs_lumo((*servers)[kEntryName])) return fail("has a \"lumo\" server that runs another program");
    servers->erase(kEntryName);
  }
  std::string after = json::dump_editable(document);
  changed = after != before;
  return changed ? after : std::string(text);
}

}  // namespace

Result<fs::Path> server_list_path(ServerScope scope, const fs::Path& project_dir) {
  if (scope == ServerScope::Project) return project_dir / ".mcp.json";
  // The host keeps its own file beside its configuration directory unless
  // that directory was chosen with CLAUDE_CONFIG_DIR.
  if (const auto dir = platform::env_var("CLAUDE_CONFIG_DIR"); dir && !dir->empty()) {
    auto config = claude_config_dir();
    if (!config) return std::unexpected(config.error());
    return *config / ".claude.json";
  }
  auto home = user_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".claude.json";
}

Result<ServerListChange> change_server_list(ServerScope scope, const fs::Path& program, const fs::Path& project_dir,
                                            bool install, bool dry_run, bool channel) {
  auto path = server_list_path(scope, project_dir);
  if (!path) return std::unexpected(path.error());
  ServerListChange change{*path, false, {}};
  const auto location = servers_location(scope, project_dir);
  TRY_ASSIGN(auto edited, edit_settings_file(
                              *path, install, kMaxFileBytes,
                              [&](std::string_view text, bool& changed) {
                                return changed_text(text, location, program, install, channel, changed);
                              },
                              dry_run));
  change.changed = edited.changed;
  change.text = std::move(edited.text);
  return change;
}

}  // namespace lumo::mcp
