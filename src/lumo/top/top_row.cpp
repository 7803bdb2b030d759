// The command-line row of `lumo top`, and the full-screen loop around the
// looks of top.cpp.

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "common/platform/env.hpp"
#include "common/platform/terminal.hpp"
#include "common/platform/watch.hpp"
#include "common/spool.hpp"
#include "lumo/cli/cli_command.hpp"
#include "lumo/top/top.hpp"

namespace lumo::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Without a change notification, or when one was missed, the home is looked
// at again after this long.
constexpr auto kFallbackLook = std::chrono::seconds(5);
// Looks never come closer together than this, however busy the home.
constexpr auto kLeastBetweenLooks = std::chrono::milliseconds(200);
// The most messages a thread shows.
constexpr std::size_t kThreadMessages = 200;

// The moment shown as now: $LUMO_NOW (seconds since the epoch), which only
// tests set so that their frames do not depend on the clock; else the clock.
Result<std::optional<std::int64_t>> fixed_now() {
  const auto text = platform::env_var("LUMO_NOW");
  if (!text || text->empty()) return std::optional<std::int64_t>();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < 0) {
    return fail("$LUMO_NOW must be whole seconds since the epoch");
  }
  return std::optional<std::int64_t>(value);
}

Result<std::int64_t> now_for(const std::optional<std::int64_t>& fixed) {
  if (fixed) return *fixed;
  return now_unix_seconds();
}

enum class Key { None, Up, Down, Enter, Back, Quit };

// The keys in what was typed, in order.
std::vector<Key> keys_in(std::string_view typed) {
  std::vector<Key> keys;
  while (!typed.empty()) {
    if (typed.starts_with("\x1b[A") || typed.starts_with("\x1bOA")) {
      keys.push_back(Key::Up);
      typed.remove_prefix(3);
    } else if (typed.starts_with("\x1b[B") || typed.starts_with("\x1bOB")) {
      keys.push_back(Key::Down);
      typed.remove_prefix(3);
    } else if (typed.starts_with("\x1b[") || typed.starts_with("\x1bO")) {
      // Another sequence (other keys, a focus report): skipped whole.
      std::size_t end = 2;
      while (end < typed.size() && !(typed[end] >= '@' && typed[end] <= '~')) ++end;
      typed.remove_prefix(std::min(end + 1, typed.size()));
    } else {
      const char c = typed.front();
      typed.remove_prefix(1);
      if (c == '\x1b') keys.push_back(Key::Back);
      else if (c == 'q' || c == 'Q') keys.push_back(Key::Quit);
      else if (c == '\r' || c == '\n') keys.push_back(Key::Enter);
      else if (c == 'k') keys.push_back(Key::Up);
      else if (c == 'j') keys.push_back(Key::Down);
    }
  }
  return keys;
}

std::string joined_frame(const std::vector<std::string>& lines, std::string_view end_of_line) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    text += end_of_line;
  }
  return text;
}

int print_once(const Streams& io, const Home& home, const std::optional<std::int64_t>& fixed) {
  const auto now = now_for(fixed);
  if (!now) return report_error(io, now.error());
  SpoolCache cache;
  const auto view = look_at_home(home, cache, *now);
  if (!view) return report_error(io, view.error());
  FrameSize size{80, 0};
  if (platform::stdout_is_terminal()) {
    if (const auto terminal = platform::terminal_size()) size.columns = static_cast<std::size_t>(terminal->columns);
  }
  io.out << joined_frame(top_frame(*view, TopScreen{}, *now, size, io.style.colour, false), "\n");
  return flushed(io) ? kExitOk : kExitFailure;
}

// The live view: looks again when the change notification of the lumery or
// a perch directory fires (or after kFallbackLook), draws again every second
// for the ages, and follows the keys.
int run_live(const Streams& io, const Home& home, const std::optional<std::int64_t>& fixed) {
  auto opened = platform::FullScreen::open();
  if (!opened) return report_error(io, Error{"top needs a terminal (" + opened.error().message + "); use --once"});
  platform::FullScreen& screen = *opened;
  auto watch = platform::DirectoryWatch::open_tree(home.lumery);
  std::set<fs::Path> watched;

  std::mutex mutex;
  std::string typed;
  std::stop_source wake;
  std::atomic<bool> resized{false};
  std::jthread input([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::string keys = screen.read_keys(std::chrono::milliseconds(250));
      const bool resize = screen.take_resized();
      if (keys.empty() && !resize && !screen.stop_requested()) continue;
      const std::lock_guard lock(mutex);
      typed += keys;
      if (resize) resized = true;
      wake.request_stop();
    }
  });

  SpoolCache cache;
  TopView view;
  TopScreen ui;
  bool stale = true;
  Clock::time_point last_look{};
  std::optional<Error> failure;
  for (;;) {
    if (screen.stop_requested()) break;
    std::string keys;
    {
      const std::lock_guard lock(mutex);
      keys.swap(typed);
      if (wake.stop_requested()) wake = std::stop_source();
    }
    bool quit = false;
    for (const Key key : keys_in(keys)) {
      if (key == Key::Quit && !ui.thread) quit = true;
      if ((key == Key::Quit || key == Key::Back) && ui.thread) {
        ui.thread = false;
        continue;
      }
      if (ui.thread) continue;
      if (key == Key::Up && ui.selected > 0) --ui.selected;
      if (key == Key::Down && ui.selected + 1 < view.perches.size()) ++ui.selected;
      if (key == Key::Enter && !view.perches.empty()) {
        ui.thread = true;
        stale = true;
      }
    }
    if (quit) break;
    const auto now = now_for(fixed);
    if (!now) {
      failure = now.error();
      break;
    }
    if (stale || Clock::now() - last_look >= kFallbackLook) {
      if (Clock::now() - last_look < kLeastBetweenLooks) std::this_thread::sleep_for(kLeastBetweenLooks);
      const std::size_t opened_before = cache.opened();
      auto looked = look_at_home(home, cache, *now);
      if (!looked) {
        failure = looked.error();
        break;
      }
      view = std::move(*looked);
      if (!view.perches.empty()) ui.selected = std::min(ui.selected, view.perches.size() - 1);
      if (ui.thread) {
        auto thread = thread_of(view, ui.selected, kThreadMessages);
        if (thread) ui.thread_messages = std::move(*thread);
      }
      if (watch) {
        for (const TopPerch& perch : view.perches) {
          for (const fs::Path& dir : {perch.dir, perch.dir / "nested"}) {
            if (!watched.contains(dir) && fs::is_directory(dir) && watch->also_watch(dir)) watched.insert(dir);
          }
        }
        // What this look itself did to the spools it opened is no change to look at again.
        if (cache.opened() != opened_before) (void)watch->wait(Clock::now(), std::stop_token());
      }
      stale = false;
      last_look = Clock::now();
    }
    FrameSize size;
    if (const auto terminal = platform::terminal_size()) {
      size = {static_cast<std::size_t>(terminal->columns), static_cast<std::size_t>(terminal->rows)};
    }
    const auto lines = top_frame(view, ui, *now, size, io.style.colour, true);
    std::string frame = "\x1b[H" + joined_frame(lines, "\x1b[K\r\n");
    if (!frame.empty()) frame.resize(frame.size() - 2);  // no line feed after the last row: the screen must not scroll
    frame += "\x1b[J";
    if (!screen.write(frame) && !screen.stop_requested()) {
      failure = Error{"the terminal took no more output"};
      break;
    }
    if (resized.exchange(false)) continue;
    // Until the next second (the ages move), the fallback look, a key or a change.
    const auto next_second = Clock::now() + std::chrono::seconds(1);
    const auto deadline = std::min(next_second, last_look + kFallbackLook);
    std::stop_token token;
    {
      const std::lock_guard lock(mutex);
      token = wake.get_token();
    }
    if (watch) {
      if (watch->wait(deadline, token) == platform::WatchWake::Changed) stale = true;
    } else {
      std::mutex idle;
      std::unique_lock lock(idle);
      std::condition_variable_any().wait_until(lock, token, deadline, [] { return false; });
    }
  }
  input.request_stop();
  input.join();
  opened = std::unexpected(Error{""});  // gives the terminal back before anything is printed
  if (failure) return report_error(io, *failure);
  return flushed(io) ? kExitOk : kExitFailure;
}

Handler define_top(CLI::App& cmd) {
  auto once = std::make_shared<bool>(false);
  cmd.add_flag("--once", *once, "Print one frame and exit");
  return [once](const Streams& io) {
    const auto fixed = fixed_now();
    if (!fixed) return usage_error(io, fixed.error().message);
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    return *once ? print_once(io, *home, *fixed) : run_live(io, *home, *fixed);
  };
}

}  // namespace

Command top_command() {
  return {"top",
          {"watch the bus live: every perch, its agent and waiting messages, and the last messages",
           "top [--once]",
           "  --once   print one frame to standard output and exit (for scripts: no screen\n"
           "           control, colour only on a terminal)\n",
           "  lumo top\n"
           "  lumo top --once\n",
           "  NO_COLOR   no colour when set and not empty\n"
           "  LUMO_NOW   for tests only: the moment shown as now, in seconds since the epoch\n",
           "  0  the view ended (q, or an interrupt, termination or hang-up request)\n"
           "  1  the zet home could not be read, or top has no terminal without --once\n"
           "  2  usage error\n"},
          define_top};
}

}  // namespace lumo::cli
