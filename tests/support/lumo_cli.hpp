#pragma once

// Running the built `lumo` program, for the tests that drive the tool from
// outside, and a snapshot of a directory tree to show what a run changed.

#include <chrono>
#include <expected>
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

// Runs the built program; with a `limit`, one that has not ended by then is
// ended and its status is -1, so that a hang fails the test instead of
// stalling the suite.
Ran run_lumo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
             std::optional<std::chrono::milliseconds> limit = std::nullopt);

// run_program, starting the program once more when it did not start at all.
// Under wine a new process now and then dies in wine's own start-up, before
// any of its code ran, and the start fails with "Internal error." A program
// that never started did nothing, so starting it again hides no fault of it.
std::expected<platform::RunOutput, platform::RunError> run_started(const platform::RunRequest& request);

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
