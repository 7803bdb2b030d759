#pragma once

// Shell completion scripts for `lumo`, made from the command table so that a
// new command completes without touching the scripts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

struct CompletedCommand {
  std::string_view name;
  std::vector<std::string> options;  // "--json", ...
};

inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh", "fish"};

// The script for `shell` (one of kCompletionShells); none for another shell.
std::optional<std::string> completion_script(std::string_view shell, std::span<const CompletedCommand> commands);

}  // namespace lumo
