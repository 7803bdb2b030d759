#include "lumo/cli/render.hpp"

#include <algorithm>
#include <vector>

#include "common/perch.hpp"
#include "common/util/display.hpp"
#include "common/text/utf8.hpp"

namespace lumo {
namespace {

std::string in_quotes(std::string_view text) { return quoted_for_terminal(text); }

std::string painted(const Style& style, std::string_view text, const char* code) {
  if (!style.colour) return std::string(text);
  return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace

std::string send_sentence(const SendReport& report) {
  const std::string target = escape_for_terminal(report.outcome.target);
  switch (report.outcome.status) {
    case SendStatus::NoPerch:
      if (auto checked = check_perch_id(report.outcome.target); !checked) {
        return "no perch can be named " + in_quotes(report.outcome.target) + ": " + checked.error().message;
      }
      return "no perch named " + in_quotes(report.outcome.target) + "; nothing sent";
    case SendStatus::EmptyMessage: return "nothing sent: the message is empty";
    case SendStatus::Sent:
    case SendStatus::Queued: break;
  }
  if (report.delivery == Delivery::Linked) {
    return target + " is in another home; queued for " + escape_for_terminal(report.queued_for);
  }
  if (report.delivery == Delivery::Direct || report.delivery == Delivery::DirectPlain) {
    return "delivered to " + target + " (running agent)";
  }
  if (report.outcome.status == SendStatus::Sent) {
    return target + " is running but not reachable directly; queued in its spool";
  }
  return target + " is not running; queued in its spool";
}

std::string escaped_lines(std::string_view text) {
  std::string shown;
  for (;;) {
    const auto end = text.find('\n');
    shown += escape_for_terminal(text.substr(0, end));
    if (end == std::string_view::npos) return shown;
    shown += '\n';
    text.remove_prefix(end + 1);
  }
}

void print_list_table(std::ostream& out, const ListOutcome& outcome, const Style& style) {
  if (outcome.online.empty() && outcome.offline.empty()) {
    out << "no perches\n";
    return;
  }
  struct Row {
    std::string id;
    std::string state;
    bool online;
    bool unknown;
    std::uint64_t pending;
  };
  std::vector<Row> rows;
  std::size_t id_width = display_width("PERCH");
  std::size_t state_width = display_width("STATE");
  for (const auto* group : {&outcome.online, &outcome.offline}) {
    for (const PerchInfo& info : *group) {
      rows.push_back(
          {escape_for_terminal(info.id), escape_for_terminal(info.state), info.online, info.agent_unknown, info.pending});
      id_width = std::max(id_width, display_width(rows.back().id));
      state_width = std::max(state_width, display_width(rows.back().state));
    }
  }
  constexpr std::size_t kAgentWidth = 11;  // "not running"
  out << pad_to_width("PERCH", id_width) << "  " << pad_to_width("STATE", state_width) << "  "
      << pad_to_width("AGENT", kAgentWidth) << "  PENDING\n";
  for (const Row& row : rows) {
    // An agent on another system sharing the home is neither: its process cannot be examined here.
    const std::string agent =
        pad_to_width(row.unknown ? "unknown" : row.online ? "running" : "not running", kAgentWidth);
    out << pad_to_width(row.id, id_width) << "  " << pad_to_width(row.state, state_width) << "  "
        << (row.online && !row.unknown ? painted(style, agent, "32") : agent) << "  " << row.pending << "\n";
  }
}

std::string stop_sentence(const StopOutcome& outcome, std::optional<StopTarget> single) {
  if (single && !outcome.stopped.empty()) {
    const std::string id = in_quotes(outcome.stopped.front());
    switch (*single) {
      case StopTarget::Flat: return "stopped " + escape_for_terminal(outcome.stopped.front());
      case StopTarget::Nested:
        return "nothing stopped: " + id +
               " is a nested perch, and stop reaches only top-level perches (stop its parent instead)";
      case StopTarget::Missing: return "nothing stopped: no perch named " + id;
      case StopTarget::InvalidId:
        return "nothing stopped: " + check_perch_id(outcome.stopped.front()).error().message;
    }
  }
  if (outcome.stopped.empty()) return "no perches to stop";
  std::string text = "stopped ";
  for (std::size_t i = 0; i < outcome.stopped.size(); ++i) {
    if (i > 0) text += ", ";
    text += escape_for_terminal(outcome.stopped[i]);
  }
  return text;
}

namespace {

// A row that `doctor --fix` would repair: stale ready files, dead pid files,
// and the rows whose detail already asks for --fix.
bool can_repair(const DoctorCheck& row) {
  if (row.status == "pass") return false;
  if (row.detail.find("--fix") != std::string::npos) return true;
  if (row.name == "pid files" || row.name.starts_with("pid")) return row.detail.starts_with("dead pid");
  return row.name.starts_with("perch:") && row.detail.starts_with("stale (");
}

}  // namespace

void print_doctor_rows(std::ostream& out, const DoctorOutcome& outcome, bool fixed, const Style& style) {
  bool repairable = false;
  for (const DoctorCheck& row : outcome.checks) {
    const char* code = row.status == "pass" ? "32" : row.status == "warn" ? "33" : "31";
    out << painted(style, "[" + row.status + "]", code) << " " << escape_for_terminal(row.name) << ": "
        << escape_for_terminal(row.detail) << "\n";
    repairable = repairable || can_repair(row);
  }
  out << outcome.pass_count << " passed, " << outcome.warn_count << " warnings, " << outcome.fail_count
      << " failed\n";
  if (repairable && !fixed) out << "some of these can be repaired: run \"lumo doctor --fix\"\n";
}

}  // namespace lumo
