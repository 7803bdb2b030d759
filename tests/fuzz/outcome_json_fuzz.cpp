// The outcome renderer on records built from arbitrary bytes: a record whose
// texts are all valid UTF-8 renders, and what it renders parses back to the
// same values with the keys in field order; a record with an invalid text is
// refused with an error.

#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/outcomes.hpp"
#include "common/text/utf8.hpp"
#include "fuzz_check.hpp"

namespace {

using Json = nlohmann::ordered_json;

struct Texts {
  std::vector<std::string> all;
  FuzzedDataProvider& input;

  std::string next() {
    all.push_back(input.ConsumeRandomLengthString(64));
    return all.back();
  }
  bool all_valid() const {
    for (const std::string& t : all) {
      if (!lumo::utf8::is_valid(t)) return false;
    }
    return true;
  }
};

// Parses `rendered` and checks its keys, in order, and that it is compact.
Json parse_back(const std::string& rendered, std::vector<std::string> keys) {
  Json value = Json::parse(rendered, nullptr, /*allow_exceptions=*/false);
  FUZZ_REQUIRE(!value.is_discarded() && value.is_object());
  std::vector<std::string> seen;
  for (const auto& [key, member] : value.items()) seen.push_back(key);
  FUZZ_REQUIRE(seen == keys);
  FUZZ_REQUIRE(value.dump() == rendered);  // compact: nothing but the values
  return value;
}

// Renders `outcome`; the parsed text when all texts were valid, else null after
// checking that the renderer refused.
template <class Outcome>
Json render(const Outcome& outcome, const Texts& texts, std::vector<std::string> keys) {
  const auto rendered = lumo::to_json(outcome);
  FUZZ_REQUIRE(rendered.has_value() == texts.all_valid());
  if (!rendered) return nullptr;
  return parse_back(*rendered, std::move(keys));
}

std::vector<lumo::PerchInfo> perch_rows(FuzzedDataProvider& input, Texts& texts) {
  std::vector<lumo::PerchInfo> rows(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (lumo::PerchInfo& row : rows) {
    row.id = texts.next();
    row.pending = input.ConsumeIntegral<std::uint64_t>();
    row.state = texts.next();
    row.online = input.ConsumeBool();
    row.is_live = input.ConsumeBool();
  }
  return rows;
}

void check_rows(const Json& rows, const std::vector<lumo::PerchInfo>& expected) {
  FUZZ_REQUIRE(rows.is_array() && rows.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& row = rows[i];
    std::vector<std::string> keys;
    for (const auto& [key, member] : row.items()) keys.push_back(key);
    FUZZ_REQUIRE((keys == std::vector<std::string>{"id", "pending", "state", "online", "is_live"}));
    FUZZ_REQUIRE(row["id"] == expected[i].id && row["pending"] == expected[i].pending &&
                 row["state"] == expected[i].state && row["online"] == expected[i].online &&
                 row["is_live"] == expected[i].is_live);
  }
}

void send_and_ring(FuzzedDataProvider& input) {
  Texts texts{{}, input};
  const lumo::SendOutcome send{
      texts.next(),
      input.PickValueInArray({lumo::SendStatus::Sent, lumo::SendStatus::Queued, lumo::SendStatus::NoPerch,
                              lumo::SendStatus::EmptyMessage}),
      input.ConsumeBool()};
  if (const Json v = render(send, texts, {"target", "status", "queued"}); !v.is_null()) {
    FUZZ_REQUIRE(v["target"] == send.target && v["status"] == lumo::wire_name(send.status) &&
                 v["queued"] == send.queued);
  }
  Texts ring_texts{{}, input};
  lumo::RingOutcome ring{ring_texts.next(),
                         input.PickValueInArray({lumo::RingStatus::SentAndReplied, lumo::RingStatus::Queued,
                                                 lumo::RingStatus::NoPerch, lumo::RingStatus::EmptyMessage}),
                         {}};
  if (input.ConsumeBool()) ring.reply = ring_texts.next();
  if (const Json v = render(ring, ring_texts, {"target", "status", "reply"}); !v.is_null()) {
    FUZZ_REQUIRE(v["target"] == ring.target && v["status"] == lumo::wire_name(ring.status));
    FUZZ_REQUIRE(ring.reply ? v["reply"] == *ring.reply : v["reply"].is_null());
  }
}

void list_and_stop(FuzzedDataProvider& input) {
  Texts texts{{}, input};
  lumo::ListOutcome list;
  list.online = perch_rows(input, texts);
  list.offline = perch_rows(input, texts);
  if (const Json v = render(list, texts, {"online", "offline"}); !v.is_null()) {
    check_rows(v["online"], list.online);
    check_rows(v["offline"], list.offline);
  }
  Texts stop_texts{{}, input};
  lumo::StopOutcome stop{{}, input.ConsumeBool() ? lumo::StopMode::All : lumo::StopMode::Single};
  for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n)
    stop.stopped.push_back(stop_texts.next());
  if (const Json v = render(stop, stop_texts, {"stopped", "mode"}); !v.is_null()) {
    FUZZ_REQUIRE(v["stopped"] == stop.stopped && v["mode"] == lumo::wire_name(stop.mode));
  }
}

void doctor_and_whoami(FuzzedDataProvider& input) {
  Texts texts{{}, input};
  lumo::DoctorOutcome doctor{{},
                             input.ConsumeIntegral<std::uint32_t>(),
                             input.ConsumeIntegral<std::uint32_t>(),
                             input.ConsumeIntegral<std::uint32_t>()};
  for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n)
    doctor.checks.push_back({texts.next(), texts.next(), texts.next()});
  if (const Json v = render(doctor, texts, {"checks", "pass_count", "warn_count", "fail_count"});
      !v.is_null()) {
    FUZZ_REQUIRE(v["checks"].size() == doctor.checks.size());
    for (std::size_t i = 0; i < doctor.checks.size(); ++i) {
      const Json& c = v["checks"][i];
      FUZZ_REQUIRE(c["name"] == doctor.checks[i].name && c["status"] == doctor.checks[i].status &&
                   c["detail"] == doctor.checks[i].detail);
    }
    FUZZ_REQUIRE(v["pass_count"] == doctor.pass_count && v["warn_count"] == doctor.warn_count &&
                 v["fail_count"] == doctor.fail_count);
  }
  Texts who_texts{{}, input};
  const lumo::WhoamiOutcome whoami{who_texts.next(), input.ConsumeBool()};
  if (const Json v = render(whoami, who_texts, {"lumo_id", "is_live"}); !v.is_null()) {
    FUZZ_REQUIRE(v["lumo_id"] == whoami.lumo_id && v["is_live"] == whoami.is_live);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      send_and_ring(input);
      break;
    case 1:
      list_and_stop(input);
      break;
    default:
      doctor_and_whoami(input);
      break;
  }
  return 0;
}
