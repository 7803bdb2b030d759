#pragma once

// Several real processes doing the same thing at the same moment.
//
// A worker is a function of the test program registered under a name:
//
//   LUMO_WORKER(enqueue_ten) {               // (int index, const std::vector<std::string>& args)
//     ...
//     return 0;                               // the worker process's exit status
//   }
//   const auto statuses = run_together(8, "enqueue_ten", {dir.string()}, root());
//
// run_together starts the test program itself again for each worker, as
// `PROGRAM --lumo-worker NAME INDEX GO-FILE ARGS...`; its main (test_main.cpp)
// then runs the worker instead of the tests. So workers are separate
// processes on every system, with nothing of the test's memory but what the
// arguments and the environment (ZET_HOME, ...) carry.

#include <filesystem>
#include <string>
#include <vector>

namespace lumo::testing_support {

using WorkerFunction = int (*)(int index, const std::vector<std::string>& args);

// Makes `function` the worker `name`; returns true (for a static initializer).
bool register_worker(const char* name, WorkerFunction function);

// Starts `count` processes running the worker `name` with `index` 0..count-1
// and `args`, lets them all begin at once, and waits for every one of them.
// Their standard output and error go to files in `scratch`; what a worker
// wrote to standard error is shown on the test's standard error. Each entry
// is the worker's exit status, or -1 when it could not be started or did not
// exit by itself.
std::vector<int> run_together(int count, const char* name, const std::vector<std::string>& args,
                              const std::filesystem::path& scratch);

// The main of a test program started as a worker (argv[1] is "--lumo-worker");
// its exit status.
int worker_main(int argc, char** argv);

}  // namespace lumo::testing_support

#define LUMO_WORKER_CONCAT_(a, b) a##b
#define LUMO_WORKER(name)                                                                              \
  int LUMO_WORKER_CONCAT_(name, _worker)(int index, const std::vector<std::string>& args);           \
  [[maybe_unused]] const bool LUMO_WORKER_CONCAT_(name, _registered) =                               \
      ::lumo::testing_support::register_worker(#name, &LUMO_WORKER_CONCAT_(name, _worker));          \
  int LUMO_WORKER_CONCAT_(name, _worker)([[maybe_unused]] int index,                                 \
                                         [[maybe_unused]] const std::vector<std::string>& args)
