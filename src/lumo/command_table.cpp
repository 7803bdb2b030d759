#include "lumo/command_table.hpp"

#include <vector>

namespace lumo {

namespace cli {
// Each row is defined in its own file under lumo/commands/ (and the host's and
// the tool server's under lumo/host/ and lumo/mcp/).
Command send_command();
Command list_command();
Command stop_command();
Command doctor_command();
std::vector<Command> receiving_commands();
Command status_command();
Command ack_command();
Command group_command();
Command top_command();
Command hook_command();
Command mcp_command();
std::vector<Command> link_commands();
Command web_command();
}  // namespace cli

const cli::Table& command_table() {
  static const cli::Table kCommands = [] {
    cli::Table rows{
        cli::send_command(),
        cli::list_command(),
        cli::stop_command(),
        cli::doctor_command(),
        cli::completion_command(command_table),
    };
    for (cli::Command& row : cli::receiving_commands()) rows.push_back(std::move(row));
    rows.push_back(cli::status_command());
    rows.push_back(cli::ack_command());
    rows.push_back(cli::group_command());
    rows.push_back(cli::top_command());
    rows.push_back(cli::hook_command());
    rows.push_back(cli::mcp_command());
    for (cli::Command& row : cli::link_commands()) rows.push_back(std::move(row));
    rows.push_back(cli::web_command());
    return rows;
  }();
  return kCommands;
}

}  // namespace lumo
