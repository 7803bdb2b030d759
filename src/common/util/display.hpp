#pragma once

// Text from the zet home shown to a person: any agent can put terminal control
// sequences in ids and messages, so human output passes them through here.

#include <string>
#include <string_view>

namespace lumo {

// `text` with every character that could steer a terminal written as a
// visible escape: C0 controls and DEL as \xNN (ESC is \x1b), C1 controls and
// the bidirectional marks, embeddings, overrides and isolates as \uNNNN
// (U+202E is \u202e), and bytes that are not UTF-8 as \xNN. Everything else,
// the backslash included, is kept as it is.
std::string escape_for_terminal(std::string_view text);

}  // namespace lumo
