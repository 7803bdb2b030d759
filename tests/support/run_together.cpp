// Workers: the test program started again to run one function of it.

#include "support/run_together.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/program_search.hpp"
#include "support/started_program.hpp"

namespace lumo::testing_support {
namespace {

namespace stdfs = std::filesystem;

// A worker that never sees the go file gives up after this long.
constexpr auto kStartLimit = std::chrono::seconds(120);
// Its exit status then.
constexpr int kNeverStarted = 125;

std::map<std::string, WorkerFunction, std::less<>>& workers() {
  static std::map<std::string, WorkerFunction, std::less<>> registered;
  return registered;
}

std::string text_of(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

stdfs::path ready_file(const stdfs::path& go, int index) {
  return stdfs::path(go).concat("-ready-" + std::to_string(index));
}

}  // namespace

bool register_worker(const char* name, WorkerFunction function) {
  workers()[name] = function;
  return true;
}

std::vector<int> run_together(int count, const char* name, const std::vector<std::string>& args,
                              const stdfs::path& scratch) {
  static int runs = 0;
  const std::string tag = std::string(name) + "-" + std::to_string(++runs);
  const stdfs::path go = scratch / ("go-" + tag);
  const std::string program = own_program();
  std::vector<std::optional<Started>> started;
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> line{"--lumo-worker", name, std::to_string(i), go.string()};
    line.insert(line.end(), args.begin(), args.end());
    const std::string stem = (scratch / ("worker-" + tag + "-" + std::to_string(i))).string();
    started.push_back(Started::start(program, line, stem + ".out", stem + ".err"));
  }
  // Every worker that started says it is ready; then all begin at once.
  const auto ready_limit = std::chrono::steady_clock::now() + kStartLimit;
  for (int i = 0; i < count; ++i) {
    std::optional<Started>& worker = started[static_cast<std::size_t>(i)];
    std::error_code ec;
    while (worker && !stdfs::exists(ready_file(go, i), ec) && std::chrono::steady_clock::now() < ready_limit) {
      if (worker->wait_within(1)) break;  // it ended before it was ready
    }
  }
  std::ofstream(go).put('\n');
  std::vector<int> statuses;
  for (int i = 0; i < count; ++i) {
    std::optional<Started>& worker = started[static_cast<std::size_t>(i)];
    if (!worker) {
      statuses.push_back(-1);
      continue;
    }
    const Ended ended = worker->wait();
    statuses.push_back(ended.exited ? ended.status : -1);
    const std::string said = text_of(scratch / ("worker-" + tag + "-" + std::to_string(i) + ".err"));
    if (!said.empty()) std::cerr << "[ worker   ] " << name << " " << i << ": " << said << (said.ends_with('\n') ? "" : "\n");
  }
  return statuses;
}

int worker_main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s --lumo-worker NAME INDEX GO-FILE [ARG...]\n", argv[0]);
    return 2;
  }
  const auto found = workers().find(std::string_view(argv[2]));
  if (found == workers().end()) {
    std::fprintf(stderr, "no worker named %s in this program\n", argv[2]);
    return 2;
  }
  const int index = std::atoi(argv[3]);
  const stdfs::path go = argv[4];
  const std::vector<std::string> args(argv + 5, argv + argc);
  const auto limit = std::chrono::steady_clock::now() + kStartLimit;
  std::ofstream(ready_file(go, index)).put('\n');
  std::error_code ec;
  while (!stdfs::exists(go, ec)) {
    if (std::chrono::steady_clock::now() > limit) return kNeverStarted;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int status = found->second(index, args);
  std::fflush(nullptr);
  return status;
}

}  // namespace lumo::testing_support
