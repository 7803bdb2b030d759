#include "common/outcomes.hpp"

#include <nlohmann/json.hpp>

namespace lumo {
namespace {

// ordered_json keeps members in insertion order, which is field order here.
using Json = nlohmann::ordered_json;

Result<std::string> render(const Json& value) {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail(std::string("cannot render outcome: ") + e.what());
  }
}

const char* json_bool(bool value) { return value ? "true" : "false"; }

// A list over thousands of perches is written row by row, in the form the
// document renderer gives, instead of first building it as one document: the
// document took several times the memory of the rows themselves.
Result<void> append_perch_rows(std::string& out, const std::vector<PerchInfo>& rows) {
  out += '[';
  for (const PerchInfo& p : rows) {
    auto id = render(Json(p.id));
    TRY(id);
    auto state = render(Json(p.state));
    TRY(state);
    if (out.back() != '[') out += ',';
    out += "{\"id\":" + *id + ",\"pending\":" + std::to_string(p.pending) + ",\"state\":" + *state +
           ",\"online\":" + json_bool(p.online) + ",\"is_live\":" + json_bool(p.is_live) + '}';
  }
  out += ']';
  return {};
}

}  // namespace

std::string_view wire_name(SendStatus status) {
  switch (status) {
    case SendStatus::Sent: return "sent";
    case SendStatus::Queued: return "queued";
    case SendStatus::NoPerch: return "no_perch";
    case SendStatus::EmptyMessage: return "empty_message";
  }
  return "";
}

std::string_view wire_name(RingStatus status) {
  switch (status) {
    case RingStatus::SentAndReplied: return "sent_and_replied";
    case RingStatus::Queued: return "queued";
    case RingStatus::NoPerch: return "no_perch";
    case RingStatus::EmptyMessage: return "empty_message";
  }
  return "";
}

std::string_view wire_name(StopMode mode) {
  return mode == StopMode::Single ? "single" : "all";
}

Result<std::string> to_json(const SendOutcome& o) {
  return render(Json{{"target", o.target}, {"status", wire_name(o.status)}, {"queued", o.queued}});
}

Result<std::string> to_json(const RingOutcome& o) {
  Json reply = o.reply ? Json(*o.reply) : Json(nullptr);
  return render(Json{{"target", o.target}, {"status", wire_name(o.status)}, {"reply", reply}});
}

Result<std::string> to_json(const ListOutcome& o) {
  // About a hundred bytes a row: one allocation instead of a dozen doublings.
  std::string out;
  out.reserve(32 + 100 * (o.online.size() + o.offline.size()));
  out += "{\"online\":";
  TRY(append_perch_rows(out, o.online));
  out += ",\"offline\":";
  TRY(append_perch_rows(out, o.offline));
  out += '}';
  return out;
}

Result<std::string> to_json(const StopOutcome& o) {
  return render(Json{{"stopped", o.stopped}, {"mode", wire_name(o.mode)}});
}

Result<std::string> to_json(const DoctorOutcome& o) {
  Json checks = Json::array();
  for (const DoctorCheck& c : o.checks) {
    checks.push_back(Json{{"name", c.name}, {"status", c.status}, {"detail", c.detail}});
  }
  return render(Json{{"checks", checks}, {"pass_count", o.pass_count},
                     {"warn_count", o.warn_count}, {"fail_count", o.fail_count}});
}

Result<std::string> to_json(const WhoamiOutcome& o) {
  return render(Json{{"lumo_id", o.lumo_id}, {"is_live", o.is_live}});
}

Result<std::string> to_json(const GroupListOutcome& o) {
  Json groups = Json::array();
  for (const Group& g : o.groups) groups.push_back(Json{{"name", g.name}, {"members", g.members}});
  return render(Json{{"groups", groups}});
}

}  // namespace lumo
