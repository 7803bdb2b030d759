#include <iostream>
#include <string>
#include <vector>

#include "common/platform/broken_pipe.hpp"
#include "common/platform/files.hpp"
#include "common/platform/terminal.hpp"
#include "lumo/cli/cli.hpp"
#include "lumo/command_table.hpp"

int main(int argc, char** argv) {
  lumo::platform::fail_writes_to_closed_pipes();
  // The zet home holds one user's mail: nothing lumo makes in it is open to others.
  lumo::platform::create_private_by_default();
  lumo::platform::use_binary_standard_streams();
  std::vector<std::string> arguments = lumo::platform::command_line_arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return lumo::run_cli(lumo::command_table(), static_cast<int>(arguments.size()), pointers.data(), std::cin, std::cout, std::cerr);
}
