// Running outside programs through the platform layer, with the system's own
// command shell as the child, so that the same cases run on every platform.

#include "common/platform/spawn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "common/text/utf8.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using namespace std::chrono_literals;
using testing_support::ScratchHome;
namespace stdfs = std::filesystem;

// A shell command line per platform; cmd's /s takes the one quoted argument as it is.
#ifdef _WIN32
const char* const kShell = "cmd";
// /d skips AutoRun commands, which could add output of their own, and /c makes the shell exit once
// the command is done.
const std::vector<std::string> kShellArgs = {"/d", "/s", "/c"};
const char* const kBothStreams = "echo out& echo err 1>&2";
// Counting from 1 to 2 in steps of 0 never reaches the end, and @rem prints nothing.
const char* const kEndless = "for /l %i in (1,0,2) do @rem";
const char* const kCopyInput = "more";
std::string print_twice(const std::string& file) { return "type " + file + "& type " + file + " 1>&2"; }
#else
const char* const kShell = "sh";
const std::vector<std::string> kShellArgs = {"-c"};
const char* const kBothStreams = "echo out; echo err >&2";
// exec replaces the shell with sleep, so killing the started process kills the sleeper itself and
// leaves no grandchild holding the pipes open.
const char* const kEndless = "exec sleep 30";
const char* const kCopyInput = "cat";
std::string print_twice(const std::string& file) { return "cat '" + file + "'; cat '" + file + "' >&2"; }
#endif

// The fields are positional: program, arguments, no input, a 10 s deadline, stderr captured. Tests
// change single fields on the returned copy.
platform::RunRequest shell(const std::string& script) {
  std::vector<std::string> arguments = kShellArgs;
  arguments.push_back(script);
  return {kShell, arguments, std::nullopt, 10s, true};
}

// Text that is all whitespace gives an empty string, which also keeps npos out of the length sum.
// For " out\r\n" the first and last kept positions are 1 and 3, so 3 characters are taken.
std::string trimmed(const std::string& text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Lets output with \r\n line ends compare equal to text built with \n.
std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

class SpawnTest : public ScratchHome {};

TEST_F(SpawnTest, CollectsBothStreamsAndTheExitStatus) {
  const auto ok = platform::run_program(shell(kBothStreams));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(ok->success);
  EXPECT_FALSE(ok->timed_out);
  EXPECT_EQ(trimmed(ok->out), "out");
  EXPECT_EQ(trimmed(ok->err), "err");

  // A non-zero exit is still a completed run: the result holds a value, and only success turns
  // false.
  const auto failed = platform::run_program(shell("exit 3"));
  ASSERT_TRUE(failed) << failed.error().text;
  EXPECT_FALSE(failed->success);
  EXPECT_FALSE(failed->timed_out);

  auto quiet = shell(kBothStreams);
  // The child still writes to stderr, but nothing of it may appear in the result.
  quiet.capture_stderr = false;
  const auto without_err = platform::run_program(quiet);
  ASSERT_TRUE(without_err) << without_err.error().text;
  EXPECT_EQ(trimmed(without_err->out), "out");
  EXPECT_EQ(without_err->err, "");
}

TEST_F(SpawnTest, MissingProgramIsNotStarted) {
  const auto run = platform::run_program({"lumo-no-such-program", {}, std::nullopt, 5s, true});
  ASSERT_FALSE(run);
  // Distinguishes a program that never ran from one that ran and failed, which is not an error at
  // this level.
  EXPECT_EQ(run.error().kind, platform::RunError::Kind::NotStarted);
  EXPECT_FALSE(run.error().text.empty());
}

TEST_F(SpawnTest, EndlessProgramIsKilledAtTheDeadline) {
  auto request = shell(kEndless);
  request.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const auto run = platform::run_program(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->success);
  // The lower bound shows the child was given its full time. The upper one, far below the 30 s
  // sleep, shows it was killed and not waited for.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 3s);
}

// More than a pipe holds on each stream: reading one to its end before the
// other would stall the child.
TEST_F(SpawnTest, ReadsBothPipesTogether) {
  std::string content;
  // Grows to at least 307200 bytes, above the usual 64 KiB pipe buffer. Numbered lines make a lost
  // or reordered piece show up in the comparison.
  for (int i = 0; content.size() < 300 * 1024; ++i) content += "line " + std::to_string(i) + "\n";
  const stdfs::path file = root() / "big.txt";
  testing_support::write_file(file, content);
  const auto run = platform::run_program(shell(print_twice(file.string())));
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->success);
  EXPECT_EQ(without_carriage_returns(run->out), content);
  EXPECT_EQ(without_carriage_returns(run->err), content);
}

// Less than one screen: the Windows copier pages longer input even into a pipe.
TEST_F(SpawnTest, InputReachesTheProgram) {
  std::string input;
  for (int i = 0; i < 20; ++i) input += "in " + std::to_string(i) + "\n";
  auto request = shell(kCopyInput);
  // The copier stops only at end of input, so the runner has to close the child's stdin after
  // writing; otherwise the run would last until the 10 s deadline and success would be false.
  request.input = input;
  const auto run = platform::run_program(request);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->success);
  EXPECT_EQ(without_carriage_returns(run->out), input);
}

// The machine's name is read from the system, not from a program's output:
// the same text at every call (a link tells its home from another by it),
// on one line, and the name the `hostname` program prints.
TEST(HostName, IsTheSystemsNameOnOneLineAtEveryCall) {
  const auto first = platform::host_name();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(first->find_first_of("\r\n"), std::string::npos) << *first;
  const auto program = platform::run_program({"hostname", {}, std::nullopt, 5000ms, false});
  ASSERT_TRUE(program && program->success);
  const auto lowered = [](std::string_view text) {
    std::string out(utf8::trim_unicode_whitespace(text));
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  EXPECT_EQ(lowered(*first), lowered(program->out));
  for (int call = 0; call < 40; ++call) ASSERT_EQ(platform::host_name(), first) << "call " << call;
}

}  // namespace
}  // namespace lumo
