#include "common/outcomes.hpp"

#include <nlohmann/json.hpp>

namespace lumo {
namespace {

// ordered_json keeps members in insertion order, which is field order here.
using Json = nlohmann::ordered_json;

Json perch_info_json(const PerchInfo& p) {
  return Json{{"id", p.id}, {"pending", p.pending}, {"state", p.state},
              {"online", p.online}, {"is_live", p.is_live}};
}

Json perch_list_json(const std::vector<PerchInfo>& rows) {
  Json list = Json::array();
  for (const PerchInfo& row : rows) list.push_back(perch_info_json(row));
  return list;
}

Result<std::string> render(const Json& value) {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail(std::string("cannot render outcome: ") + e.what());
  }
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
  return render(Json{{"online", perch_list_json(o.online)}, {"offline", perch_list_json(o.offline)}});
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

}  // namespace lumo
