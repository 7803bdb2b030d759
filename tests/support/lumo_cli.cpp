#include "support/lumo_cli.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "common/platform/spawn.hpp"

namespace lumo::testing_support {

Ran run_lumo(std::vector<std::string> args, std::optional<std::string> input,
             std::optional<std::chrono::milliseconds> limit) {
  const platform::RunRequest request{LUMO_BINARY, std::move(args), std::move(input), limit, true};
  auto ran = run_started(request);
  if (!ran) return {-1, "", run_failure(ran.error())};
  return {ran->timed_out ? -1 : ran->exit_code, ran->out, ran->err};
}

std::expected<platform::RunOutput, platform::RunError> run_started(const platform::RunRequest& request) {
  constexpr int kTries = 3;
  auto ran = platform::run_program(request);
  for (int tried = 1; tried < kTries && !ran && ran.error().kind == platform::RunError::Kind::NotStarted; ++tried) {
    std::cerr << "[run_started] " << request.program << " did not start (" << ran.error().text
              << "); starting it again\n";
    ran = platform::run_program(request);
  }
  return ran;
}

std::string run_failure(const platform::RunError& error) {
  const bool started = error.kind != platform::RunError::Kind::NotStarted;
  return std::string("run_program (") + (started ? "waiting or reading" : "not started") + "): " + error.text;
}

std::vector<std::string> listed_commands() {
  const std::string usage = run_lumo({"help"}).out;
  std::vector<std::string> names;
  const auto start = usage.find("Commands:\n");
  if (start == std::string::npos) return names;
  std::istringstream lines(usage.substr(start + 10));
  for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

std::map<std::string, std::vector<std::string>> completed_options() {
  // One line per command: `      NAME) words="--a --b --help" ;;`.
  std::map<std::string, std::vector<std::string>> options;
  std::istringstream lines(run_lumo({"completion", "bash"}).out);
  for (std::string line; std::getline(lines, line);) {
    const auto name_end = line.find(") words=\"");
    const auto name_start = line.find_first_not_of(' ');
    if (name_end == std::string::npos || name_start >= name_end) continue;
    const std::string name = line.substr(name_start, name_end - name_start);
    if (name == "help") continue;  // completes the command names, not options
    std::istringstream words(line.substr(name_end + 9, line.rfind('"') - name_end - 9));
    std::vector<std::string>& taken = options[name];
    for (std::string word; words >> word;) {
      if (word != "--help") taken.push_back(word);
    }
  }
  return options;
}

nlohmann::json output_json(const Ran& ran) {
  return nlohmann::json::parse(ran.out, nullptr, /*allow_exceptions=*/false);
}

std::vector<std::string> tree_snapshot(const std::filesystem::path& root, const std::filesystem::path& skip) {
  namespace stdfs = std::filesystem;
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const stdfs::path& path = it->path();
    if (!skip.empty() && path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status(ec);
    std::string entry = path.lexically_relative(root).string();
    if (stdfs::is_symlink(status)) {
      entry += " -> " + stdfs::read_symlink(path, ec).string();
    } else if (stdfs::is_directory(status)) {
      entry += "/";
    } else {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      const std::string bytes = content.str();
      entry += " = " + std::to_string(bytes.size()) + " bytes, hash " +
               std::to_string(std::hash<std::string>{}(bytes));
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace lumo::testing_support
