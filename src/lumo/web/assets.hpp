#pragma once

// The page, its script and its styles, built into the program from the files
// of src/lumo/web/page (the build writes them into a source file): the
// server hands out nothing else.

#include <span>
#include <string_view>

namespace lumo::web {

struct Asset {
  std::string_view path;  // "/", "/app.js", ...
  std::string_view type;  // the Content-Type
  std::string_view body;
};

std::span<const Asset> assets();

}  // namespace lumo::web
