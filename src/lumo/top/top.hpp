#pragma once

// `lumo top`: the view of the whole bus (common/core/home_view.hpp) as
// terminal frames; the terminal is driven by the command's row (top_row.cpp).

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/home_view.hpp"

namespace lumo {

// What the person looks at: the perch table (with `selected` marked) or the
// thread of the selected perch.
struct TopScreen {
  std::size_t selected = 0;
  bool thread = false;
  std::vector<TopMessage> thread_messages;
};

struct FrameSize {
  std::size_t columns = 80;
  std::size_t rows = 24;   // 0: as many as the view needs (one frame for a script)
};

// The frame as lines, none wider than `size.columns` display columns, at most
// `size.rows` of them. Every text from the home is escaped; `colour` paints
// running agents. `keys` adds the line naming the keys.
std::vector<std::string> top_frame(const TopView& view, const TopScreen& screen, std::int64_t now, FrameSize size,
                                   bool colour, bool keys);

}  // namespace lumo
