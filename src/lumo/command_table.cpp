/*
 * Gathers the rows that the command files build into one table, in the order in which they are
 * listed. Each row comes from a function declared here and defined elsewhere, so a new command
 * needs both its declaration and a place in the list. The table is built on the first call of
 * command_table, and later calls return the same object. completion_command is handed
 * command_table itself, not its result, because the table is still under construction then;
 * calling it at that point would re-enter the static's initialisation.
 */
#include "lumo/command_table.hpp"

#include <vector>

namespace lumo {

namespace cli {
// Each row is defined in its own file under lumo/commands/; the rows of the
// front ends of their own beside them (lumo/host/, lumo/mcp/, lumo/top/,
// lumo/web/).
Command send_command();
Command list_command();
Command stop_command();
Command doctor_command();
Command init_command();
Command join_command();
Command leave_command();
Command inbox_command();
Command ring_command();
Command whoami_command();
Command drain_command();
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
    rows.push_back(cli::init_command());
    rows.push_back(cli::join_command());
    rows.push_back(cli::leave_command());
    rows.push_back(cli::inbox_command());
    rows.push_back(cli::ring_command());
    rows.push_back(cli::whoami_command());
    rows.push_back(cli::drain_command());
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
