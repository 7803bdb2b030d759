#pragma once

// Programs the reliability tests start themselves: one that can be killed at
// any moment, and one run confined with a bystander process so that a stray
// signal to a process group or to every process would show.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::testing_support {

// How a program ended.
struct Ended {
  bool exited = false;  // by itself, with `status`
  int status = -1;
  bool killed = false;  // by a signal
};

// A program started in a process group of its own (on Windows: with a console
// of its own, which is what a console stop request reaches), with standard
// input read from a file (the null device unless given; "/dev/null" names it on
// every system) and standard output and error written to files. The
// destructor kills and reaps it when it still runs. None when it cannot be
// started.
class Started {
 public:
  static std::optional<Started> start(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& out_path, const std::string& err_path,
                                      const std::string& in_path = "/dev/null");
  Started(Started&& other) noexcept;
  Started& operator=(Started&&) = delete;
  Started(const Started&) = delete;
  ~Started();

  // Sends SIGKILL (Windows: ends the process at once) unless the program has
  // already been reaped; true when it was still running (not yet reaped) at
  // that moment.
  bool kill_now();
  // Asks the program to end unless it has already been reaped: SIGTERM, or on
  // Windows a Ctrl-C on the program's own console.
  void terminate();
  Ended wait();
  std::int32_t pid() const { return pid_; }
  // Waits at most `limit_ms`; none when the program still runs then.
  std::optional<Ended> wait_within(int limit_ms);

 private:
  explicit Started(std::int32_t pid, void* process = nullptr) : pid_(pid), process_(process) {}
  std::int32_t pid_ = 0;
  void* process_ = nullptr;  // the process handle where processes are held by handles (Windows)
  bool killed_ = false;      // kill_now ended it (Windows, where the exit code alone cannot tell)
  bool reaped_ = false;
  Ended ended_;
};

struct ConfinedRun {
  Ended program;
  bool bystander_alive = false;  // the process sharing the program's group survived
};

// Runs the program to its end as the only process, besides one bystander in
// the same process group, of a new process-id namespace; standard output and
// error go to the files. A signal the program sends to its process group or
// to every process can reach nothing outside the namespace but kills the
// bystander. None when the system grants no new namespace.
std::optional<ConfinedRun> run_confined(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& out_path, const std::string& err_path);

// True where a program killed while it is still starting can leave its
// console host behind (Windows under wine): the host keeps the test's output
// open, so the test never seems to end. Killing many programs at random
// moments is then not possible.
bool early_kills_leave_console_hosts();

// Makes a named pipe at `path`; false where none can be made (Windows).
bool make_fifo(const std::string& path);

// A pause of `us` microseconds.
void sleep_us(long us);

}  // namespace lumo::testing_support
