#pragma once

// The manual page of `lumo`, in roff with the man(7) macros, made from the
// same entries as `lumo help`: a new command or a changed help text reaches
// the page by running `lumo help --man` again, never by editing the page.

#include <span>
#include <string>
#include <string_view>

#include "common/platform/env.hpp"
#include "lumo/cli/cli_help.hpp"

namespace lumo {

// `text` as roff input characters within a line: first made safe for a
// terminal as escape_for_terminal does (so a control character shows as
// \x1b and the like), then every backslash written \e, every hyphen \-
// (the hyphen-minus a reader types) and every character beyond ASCII
// \[uXXXX]. `text` holds no line feed.
std::string roff_chars(std::string_view text);

// `text` as one input line of running text: roff_chars, with \& before a
// leading dot or apostrophe so that the line is not read as a request.
std::string roff_line(std::string_view text);

// A usage form or an argument's term in the fonts of a synopsis: what is
// typed as it stands (lumo, send, --json, bash) in bold, placeholders in
// capitals (ID, WORDS) in italic, and brackets, bars, commas and "..." in
// roman.
std::string roff_synopsis(std::string_view text);

// The whole page: NAME, SYNOPSIS, DESCRIPTION (which commands take --json,
// from the entries' options), COMMANDS (a subsection per entry, in order,
// from its help: usage, purpose, arguments, examples, exit statuses),
// ENVIRONMENT (the variables every command reads, then those the entries'
// help names, with the commands that read them), FILES, EXIT STATUS and
// SEE ALSO. The same entries give the same page, byte for byte. The default
// zet home under ENVIRONMENT is `home_rule`'s, this system's unless a test
// asks for another's; the page kept in docs/man is the one of Linux.
std::string manual_page(std::span<const HelpEntry> entries,
                        const platform::DataHomeRule& home_rule = platform::data_home_rule());

}  // namespace lumo
