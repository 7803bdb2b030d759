/*
 * Builds a shell completion script as one string, choosing the builder by the exact shell name.
 * All three builders offer the command names for the first word and then a command's own options
 * once it has been typed. Names and options are pasted into the script without escaping, so they
 * must be plain shell words.
 */
#include "lumo/cli/completion.hpp"

#include "common/util/words.hpp"

namespace lumo {
namespace {

using words::joined;

std::string command_names(std::span<const CompletedCommand> commands) {
  std::string text = "help version";
  for (const auto& command : commands) text += " " + std::string(command.name);
  return text;
}

// COMP_WORDS counts from 0, so index 1 is the word after lumo. A first word that matches no case
// leaves words empty, and compgen then offers nothing.
std::string bash_script(std::span<const CompletedCommand> commands) {
  std::string script =
      "# bash completion for lumo\n"
      "_lumo() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} words=\"\"\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    words=\"" + command_names(commands) + " --help --version --color=auto --color=always --color=never\"\n"
      "  else\n"
      "    case ${COMP_WORDS[1]} in\n";
  for (const auto& command : commands) {
    script += "      " + std::string(command.name) + ") words=\"" + joined(command.options) + " --help\" ;;\n";
  }
  script += "      help) words=\"" + command_names(commands) + "\" ;;\n"
            "    esac\n"
            "  fi\n"
            "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
            "}\n"
            "complete -F _lumo lumo\n";
  return script;
}

// Arrays in zsh count from 1, so the word after lumo is number 2 here. The closing call matters
// because zsh autoloads the file as the function: without it the first completion would only
// define _lumo.
std::string zsh_script(std::span<const CompletedCommand> commands) {
  std::string script =
      "#compdef lumo\n"
      "# zsh completion for lumo\n"
      "_lumo() {\n"
      "  if (( CURRENT == 2 )); then\n"
      "    compadd -- " + command_names(commands) + "\n"
      "    return\n"
      "  fi\n"
      "  case $words[2] in\n";
  for (const auto& command : commands) {
    script += "    " + std::string(command.name) + ") compadd -- " + joined(command.options) + " --help ;;\n";
  }
  script += "    help) compadd -- " + command_names(commands) + " ;;\n"
            "  esac\n"
            "}\n"
            "_lumo \"$@\"\n";
  return script;
}

std::string fish_script(std::span<const CompletedCommand> commands) {
  std::string script = "# fish completion for lumo\ncomplete -c lumo -f\n";
  script += "complete -c lumo -n __fish_use_subcommand -a '" + command_names(commands) + "'\n";
  for (const auto& command : commands) {
    for (const std::string& option : command.options) {
      // The -l flag of fish takes a long option without its dashes, so "--json" becomes "json";
      // each option must therefore start with two dashes.
      script += "complete -c lumo -n '__fish_seen_subcommand_from " + std::string(command.name) + "' -l " +
                option.substr(2) + "\n";
    }
  }
  return script;
}

}  // namespace

std::optional<std::string> completion_script(std::string_view shell, std::span<const CompletedCommand> commands) {
  if (shell == "bash") return bash_script(commands);
  if (shell == "zsh") return zsh_script(commands);
  if (shell == "fish") return fish_script(commands);
  return std::nullopt;
}

}  // namespace lumo
