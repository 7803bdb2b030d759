#pragma once

// Text from the zet home shown to a person: any agent can put terminal control
// sequences in ids and messages, so human output passes them through here.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumo {

// `text` with every character that could steer a terminal written as a
// visible escape: C0 controls and DEL as \xNN (ESC is \x1b), C1 controls and
// the bidirectional marks, embeddings, overrides and isolates as \uNNNN
// (U+202E is \u202e), and bytes that are not UTF-8 as \xNN. Everything else,
// the backslash included, is kept as it is.
std::string escape_for_terminal(std::string_view text);

// `text` escaped and in double quotes, as ids and words from the home are named in sentences.
std::string quoted_for_terminal(std::string_view text);

// A message body as it is shown under its heading: each of its lines escaped,
// indented by two spaces and ended with a line feed.
std::string indented_for_terminal(std::string_view body);

}  // namespace lumo

namespace lumo {

// Columns `text` takes on a terminal: East Asian wide and fullwidth
// characters and emoji take two, combining marks, joiners and variation
// selectors none, everything else one (a stray byte counts as one). Meant
// for text already passed through `escape_for_terminal`.
std::size_t display_width(std::string_view text);

// `text` followed by spaces up to `width` columns; wider text is kept whole.
std::string pad_to_width(std::string_view text, std::size_t width);

// `text` in exactly `width` columns: padded with spaces, or cut at a
// character and ended with "…" when it is wider (a wide character that
// would straddle the edge is left out).
std::string fit_to_width(std::string_view text, std::size_t width);

}  // namespace lumo
