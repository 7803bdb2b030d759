#pragma once

// Running the built `lumo` program, for the tests that drive the tool from
// outside, and a snapshot of a directory tree to show what a run changed.

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/spawn.hpp"

namespace lumo::testing_support {

struct Ran {
  int status = -1;  // exit status; -1 when it did not exit by itself
  std::string out;
  std::string err;
};

Ran run_lumo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt);

// The `err` of a Ran for a program that could not be run: whether it did not
// start or waiting for it failed, and the system's words.
std::string run_failure(const platform::RunError& error);

// Standard output as JSON; discarded when it is not JSON.
nlohmann::json output_json(const Ran& ran);

// The commands `lumo help` lists, in its order.
std::vector<std::string> listed_commands();

// The long options each command of the table takes ("--json", ...; not
// --help), as `lumo completion bash` completes them after the command.
std::map<std::string, std::vector<std::string>> completed_options();

// Every path below `root` (links not followed) with its kind and, for files,
// the size and a hash of the content; `skip` and everything below it are left out.
std::vector<std::string> tree_snapshot(const std::filesystem::path& root,
                                       const std::filesystem::path& skip = {});

}  // namespace lumo::testing_support
