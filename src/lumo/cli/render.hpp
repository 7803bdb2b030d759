#pragma once

// The human side of the commands' outcomes: sentences, tables and doctor rows.
// Everything read from the zet home is escaped before it reaches the terminal;
// the JSON side lives with the outcomes and is not touched here.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"
#include "common/core/send.hpp"

namespace lumo {

// Whether colour escapes may be written; decided once per run.
struct Style {
  bool colour = false;
};



std::string send_sentence(const SendReport& report);

// Text for a person, each line escaped on its own so that the line feeds stay
// (a settings file a dry run shows).
std::string escaped_lines(std::string_view text);

void print_list_table(std::ostream& out, const ListOutcome& outcome, const Style& style);

// What the command layer saw of the perch before `stop` ran, so that the
// sentence says what really happened.
enum class StopTarget { Flat, Nested, Missing, InvalidId };

std::string stop_sentence(const StopOutcome& outcome, std::optional<StopTarget> single);

// The rows, the tally and, when some row can be repaired and `fixed` is
// false, one line naming the repairing command.
void print_doctor_rows(std::ostream& out, const DoctorOutcome& outcome, bool fixed, const Style& style);

}  // namespace lumo
