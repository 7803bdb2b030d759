#pragma once

// A fixture that points ZET_HOME at a fresh temporary directory for each test
// and removes it afterwards, plus small helpers for building perch fixtures.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/lumery.hpp"
#include "common/perch.hpp"

namespace lumo::testing_support {

namespace stdfs = std::filesystem;

class ScratchHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const stdfs::path& root() const { return root_; }   // the temporary directory
  const stdfs::path& home() const { return home_; }   // ZET_HOME, inside root()
  stdfs::path lumery() const { return home_ / "lumery"; }

  // The home as a command resolves it (created when missing, links below it
  // not followed), and the perch of `id` in it.
  lumo::Home zet() const;
  lumo::Perch perch_of(std::string_view id) const;
  // The same paths without resolving anything: nothing is created.
  lumo::Home unresolved() const { return lumo::Home{home_, lumery()}; }

  // Creates a perch directory (flat, or nested under `parent`) with an
  // info.json made from the arguments, and a ready file when asked.
  stdfs::path make_perch(const std::string& id, std::string_view state, std::optional<std::uint32_t> pid,
                         bool ready, const std::string& parent = "");

 private:
  stdfs::path root_;
  stdfs::path home_;
};

// A perch record with the given id, state word and pid (null pid when absent).
std::string info_json_text(std::string_view id, std::string_view state, std::optional<std::uint32_t> pid,
                           std::optional<std::uint32_t> parent_pid = std::nullopt);

void write_file(const stdfs::path& path, std::string_view content);
std::string read_file(const stdfs::path& path);

// Sets or unsets an environment variable for the rest of the test.
void set_env(const char* name, std::optional<std::string> value);

// A child process that runs until killed, and one that has exited and been reaped.
class LiveChild {
 public:
  LiveChild();
  ~LiveChild();
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  std::uint32_t pid() const { return pid_; }
  // Kills and reaps the child; afterwards its pid is dead.
  void kill_and_reap();
  // Waits up to `timeout_ms` for the child to end by itself or by another's
  // signal, and reaps it. False when it is still running.
  bool wait_exited(int timeout_ms);

 private:
  std::uint32_t pid_ = 0;
  bool reaped_ = false;
};

// The pid of a child that has exited and been reaped.
std::uint32_t reaped_pid();

// The pid of the test program itself.
std::uint32_t own_pid();

// Asks the system to hand out `pid` to the next process it starts (Linux, as
// root: the last pid given out is set just below it; Windows: the id of a
// child that has exited is let go, and the system soon gives it out again).
// False where that cannot be asked; even then another program may take the
// pid first.
bool hand_out_next(std::uint32_t pid);

// Processor seconds used so far by the children this process has waited for;
// none where the system does not count them (Windows).
std::optional<double> reaped_children_cpu_seconds();

}  // namespace lumo::testing_support
