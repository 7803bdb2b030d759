/*
 * Turns one view of the bus into the lines of a terminal frame, without touching the terminal
 * itself. The frame is either the thread of the selected perch or the perch table with a strip of
 * recent messages beneath it, and both write messages through the same line builder. The given
 * height is shared between table, strip and keys line; a height of 0 lifts that limit.
 */
#include "lumo/top/top.hpp"

#include <algorithm>

#include "common/util/display.hpp"

namespace lumo {
namespace {

// "5s", "3m", "2h", "4d"; "-" for no moment.
std::string age(std::int64_t now, std::int64_t at) {
  // A moment in the future counts as 0s, and units are cut, not rounded: 119 seconds give 1m, 7199
  // give 1h.
  if (at <= 0) return "-";
  const std::int64_t seconds = std::max<std::int64_t>(0, now - at);
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string painted(bool colour, const std::string& text, const char* code) {
  return colour ? std::string("\x1b[") + code + "m" + text + "\x1b[0m" : text;
}

// One message as a line of the strip (its age since it was stored) or the
// thread (since the moment the thread orders it by).
std::string message_line(const TopMessage& m, std::int64_t at, std::int64_t now, std::size_t columns) {
  const std::string who = escape_for_terminal(m.from.empty() ? "?" : m.from) + " \u2192 " + escape_for_terminal(m.to);
  const std::string text = pad_to_width(age(now, at), 4) + " " + who + "  " +
                           pad_to_width(m.state, 12) + " " + escape_for_terminal(m.first_line);
  return fit_to_width(text, columns);
}

}  // namespace

std::vector<std::string> top_frame(const TopView& view, const TopScreen& screen, std::int64_t now, FrameSize size,
                                   bool colour, bool keys) {
  const std::size_t columns = std::max<std::size_t>(size.columns, 20);
  std::vector<std::string> lines;
  std::size_t running = 0;
  std::int64_t pending = 0;
  for (const TopPerch& perch : view.perches) {
    running += perch.online && !perch.agent_unknown ? 1 : 0;
    pending += perch.pending;
  }
  const std::string keys_line = screen.thread ? "Esc/q back" : "q quit  \u2191\u2193 choose  Enter thread";
  if (screen.thread) {
    // The selection can lie past the end of the list, and then the title names no perch.
    const std::string id = screen.selected < view.perches.size() ? view.perches[screen.selected].id : "";
    lines.push_back(fit_to_width("thread of " + escape_for_terminal(id) + " (" +
                                     std::to_string(screen.thread_messages.size()) + " messages, oldest first)",
                                 columns));
    std::size_t room = screen.thread_messages.size();
    // One row goes to the title and one to the keys line. The list is oldest first, so the loop
    // starts late to keep the newest: with 24 rows, keys and 200 messages, room is 22 and the
    // first one drawn is index 178.
    if (size.rows > 0) room = std::min(room, size.rows - 1 - (keys ? 1 : 0));
    for (std::size_t i = screen.thread_messages.size() - room; i < screen.thread_messages.size(); ++i) {
      const TopMessage& m = screen.thread_messages[i];
      // order_ms counts milliseconds, while now and age count seconds.
      lines.push_back(message_line(m, m.order_ms / 1000, now, columns));
    }
    if (screen.thread_messages.empty()) lines.push_back(fit_to_width("no messages to or from it", columns));
  } else {
    lines.push_back(fit_to_width("lumo top: " + std::to_string(view.perches.size()) + " perches, " +
                                     std::to_string(running) + " running, " + std::to_string(pending) + " pending",
                                 columns));
    // Columns after the id: state, agent, pending, and three ages.
    constexpr std::size_t kState = 9, kAgent = 11, kPending = 7, kAge = 7;
    // This comes to 60, and the selection mark takes 2 more. At 80 columns an id may thus use 18;
    // at 67 or fewer it gets 5, and the finished row is cut to fit instead.
    const std::size_t fixed = 2 + kState + 2 + kAgent + 2 + kPending + 2 + kAge + 2 + kAge + 2 + kAge;
    std::size_t id_width = display_width("PERCH");
    for (const TopPerch& perch : view.perches) id_width = std::max(id_width, display_width(escape_for_terminal(perch.id)));
    id_width = std::min(id_width, columns > fixed + 2 + 5 ? columns - fixed - 2 : std::size_t{5});
    // Text wider than its column is returned uncut, so a large number keeps its digits and the row
    // grows.
    const auto right = [](const std::string& text, std::size_t width) {
      const std::size_t used = display_width(text);
      return used >= width ? text : std::string(width - used, ' ') + text;
    };
    lines.push_back(fit_to_width("  " + pad_to_width("PERCH", id_width) + "  " + pad_to_width("STATE", kState) + "  " +
                                     pad_to_width("AGENT", kAgent) + "  " + right("PENDING", kPending) + "  " +
                                     right("UNREAD", kAge) + "  " + right("IN", kAge) + "  " + right("OUT", kAge),
                                 columns));
    const std::size_t strip = std::min(view.recent.size(), kTopRecentMessages);
    std::size_t room = view.perches.size();
    if (size.rows > 0) {
      // Rows kept below the table: the blank line, the RECENT title, up to five messages and the
      // keys line. With 24 rows, keys and five messages that is 8, and after the title and column
      // heads 14 remain for perches. When none remain, one perch is still drawn.
      const std::size_t below = 2 + std::min<std::size_t>(strip == 0 ? 1 : strip, 5) + (keys ? 1 : 0);
      room = size.rows > 2 + below ? std::min(room, size.rows - 2 - below) : std::min<std::size_t>(room, 1);
    }
    std::size_t first = 0;
    // Scrolls just far enough to keep the selection in sight: selected 20 with room 14 starts at 7
    // and shows it in the last row.
    if (room > 0 && screen.selected >= room) first = screen.selected - room + 1;
    for (std::size_t i = first; i < view.perches.size() && i < first + room; ++i) {
      const TopPerch& perch = view.perches[i];
      const std::string agent = perch.agent_unknown ? "unknown" : perch.online ? "running" : "not running";
      const std::string padded_agent = pad_to_width(agent, kAgent);
      const std::string mark = keys && i == screen.selected ? "> " : "  ";
      std::string line = mark + fit_to_width(escape_for_terminal(perch.id), id_width) + "  " +
                         fit_to_width(escape_for_terminal(perch.state), kState) + "  ";
      std::string tail = "  " + right(std::to_string(perch.pending), kPending) + "  " +
                         right(perch.pending > 0 ? age(now, perch.oldest_pending_at) : "-", kAge) + "  " +
                         right(age(now, perch.last_in_at), kAge) + "  " + right(age(now, perch.last_out_at), kAge);
      const std::string plain = line + padded_agent + tail;
      // Measured before painting, since cutting a painted line could lose the reset code and leave
      // the terminal green.
      if (display_width(plain) > columns) {
        lines.push_back(fit_to_width(plain, columns));
      } else {
        const bool green = perch.online && !perch.agent_unknown;
        lines.push_back(line + (green ? painted(colour, padded_agent, "32") : padded_agent) + tail);
      }
    }
    lines.push_back("");
    lines.push_back(fit_to_width("RECENT", columns));
    std::size_t shown = strip;
    // The strip may use whatever rows the table left: with 24 rows, keys and 3 perches, 7 lines
    // are taken and up to 16 messages fit.
    if (size.rows > 0) shown = std::min<std::size_t>(shown, size.rows > lines.size() + (keys ? 1 : 0) ? size.rows - lines.size() - (keys ? 1 : 0) : 0);
    for (std::size_t i = 0; i < shown; ++i) {
      lines.push_back(message_line(view.recent[i], view.recent[i].created_at, now, columns));
    }
    if (view.recent.empty()) lines.push_back(fit_to_width("no messages", columns));
  }
  if (keys) {
    if (size.rows > 0) {
      while (lines.size() + 1 < size.rows) lines.push_back("");
    }
    lines.push_back(fit_to_width(keys_line, columns));
  }
  if (size.rows > 0 && lines.size() > size.rows) lines.resize(size.rows);
  // Trailing spaces carry nothing on a terminal line; a script compares the rest.
  for (std::string& line : lines) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
  }
  return lines;
}

}  // namespace lumo
