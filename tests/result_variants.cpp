// The check executable: named checks that pin down the outcome records of the
// commands and their JSON form, and the outcome each command returns against
// the live per-user layout (ZET_HOME redirects it). The table below is handed to the runner as is;
// select checks with --gtest_filter=result_variants.<name>.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/outcomes.hpp"
#include "lumo/doctor/doctor.hpp"
#include "common/core/list.hpp"
#include "common/core/send.hpp"
#include "common/core/stop.hpp"

namespace {

using namespace lumo;

// Stops the check with "assertion failed: " and the condition as written.
#define CHECK_THAT(condition) \
  do {                        \
    if (!(condition)) {       \
      FAIL() << "assertion failed: " #condition; \
    }                         \
  } while (false)

// Renders `outcome`, or fails the check with the rendering error.
#define RENDER_OR_FAIL(json, outcome)                          \
  std::string json;                                            \
  do {                                                         \
    auto rendered = to_json(outcome);                          \
    if (!rendered) FAIL() << rendered.error().message;         \
    json = std::move(*rendered);                               \
  } while (false)

// Takes the value of a command's result, or fails the check with its error.
#define VALUE_OR_FAIL(var, result)                        \
  auto var##_result = (result);                           \
  if (!var##_result) FAIL() << var##_result.error().message; \
  auto& var = *var##_result

void test_send_outcome_serializes() {
  const SendOutcome outcome{"test", SendStatus::NoPerch, false};
  RENDER_OR_FAIL(json, outcome);
  CHECK_THAT(json.contains("\"target\":\"test\""));
  CHECK_THAT(json.contains("\"status\":\"no_perch\""));
  CHECK_THAT(json.contains("\"queued\":false"));
}

void test_ring_outcome_serializes() {
  const RingOutcome outcome{"target", RingStatus::Queued, std::nullopt};
  RENDER_OR_FAIL(json, outcome);
  CHECK_THAT(json.contains("\"status\":\"queued\""));
  CHECK_THAT(json.contains("\"reply\":null"));
}

void test_whoami_outcome_serializes() {
  const WhoamiOutcome outcome{"test-agent", true};
  RENDER_OR_FAIL(json, outcome);
  CHECK_THAT(json.contains("\"lumo_id\":\"test-agent\""));
  CHECK_THAT(json.contains("\"is_live\":true"));
}

void test_list_outcome_serializes() {
  const ListOutcome outcome{{PerchInfo{"agent1", 3, "listener", true, false}}, {}};
  RENDER_OR_FAIL(json, outcome);
  CHECK_THAT(json.contains("\"id\":\"agent1\""));
  CHECK_THAT(json.contains("\"pending\":3"));
}

void test_stop_outcome_serializes() {
  const StopOutcome outcome{{"agent1"}, StopMode::Single};
  RENDER_OR_FAIL(json, outcome);
  CHECK_THAT(json.contains("\"stopped\":[\"agent1\"]"));
  CHECK_THAT(json.contains("\"mode\":\"single\""));
}

void test_doctor_outcome_serializes() {
  const DoctorOutcome outcome{{DoctorCheck{"test-check", "pass", "all good"}}, 1, 0, 0};
  RENDER_OR_FAIL(json, outcome);
  CHECK_THAT(json.contains("\"name\":\"test-check\""));
  CHECK_THAT(json.contains("\"pass_count\":1"));
}

void test_send_result_no_perch() {
  VALUE_OR_FAIL(home, enter_home());
  VALUE_OR_FAIL(report, send_with_report(home, "nonexistent-test-perch-xyz", "test-from", "hello"));
  const SendOutcome& outcome = report.outcome;
  CHECK_THAT(outcome.status == SendStatus::NoPerch);
  CHECK_THAT(!outcome.queued);
}

void test_send_result_empty_body() {
  VALUE_OR_FAIL(home, enter_home());
  const fs::Path dir = flat_perch_dir(home, "test-empty-body-perch");
  (void)fs::create_directories(dir);
  auto result = send_with_report(home, "test-empty-body-perch", "test-from", "   ");
  fs::remove_tree(dir);
  if (!result) FAIL() << result.error().message;
  CHECK_THAT(result->outcome.status == SendStatus::EmptyMessage);
}

void test_list_result_returns_outcome() {
  VALUE_OR_FAIL(home, enter_home());
  VALUE_OR_FAIL(outcome, list(home, ListOptions{false, false, false}));
  [[maybe_unused]] const auto rows = outcome.online.size() + outcome.offline.size();
}

void test_list_result_online_only() {
  VALUE_OR_FAIL(home, enter_home());
  VALUE_OR_FAIL(outcome, list(home, ListOptions{true, false, false}));
  for (const PerchInfo& info : outcome.online) {
    CHECK_THAT(info.online);
  }
  CHECK_THAT(outcome.offline.empty());
}

void test_doctor_result_has_checks() {
  VALUE_OR_FAIL(home, enter_home());
  VALUE_OR_FAIL(outcome, doctor(home, false));
  if (outcome.checks.empty()) FAIL() << "doctor should have at least 1 check";
  // Unsigned 32-bit sum, first the first two counts, then the third.
  const std::uint64_t partial = std::uint64_t{outcome.pass_count} + outcome.warn_count;
  CHECK_THAT(partial <= UINT32_MAX);
  const std::uint64_t sum = partial + outcome.fail_count;
  CHECK_THAT(sum <= UINT32_MAX);
  ASSERT_EQ(sum, outcome.checks.size());
}

void test_doctor_result_valid_statuses() {
  VALUE_OR_FAIL(home, enter_home());
  VALUE_OR_FAIL(outcome, doctor(home, false));
  for (const DoctorCheck& check : outcome.checks) {
    if (check.status != "pass" && check.status != "warn" && check.status != "fail") {
      FAIL() << "unexpected status: " << check.status;
    }
  }
}

void test_stop_result_no_args() {
  VALUE_OR_FAIL(home, enter_home());
  const auto result = stop(home, std::nullopt, false);
  CHECK_THAT(!result.has_value());
}

struct CheckDescriptor {
  const char* name;
  void (*body)();
};

// Ordered by name, in ascending byte order.
constexpr std::array kChecks{
    CheckDescriptor{"test_doctor_outcome_serializes", test_doctor_outcome_serializes},
    CheckDescriptor{"test_doctor_result_has_checks", test_doctor_result_has_checks},
    CheckDescriptor{"test_doctor_result_valid_statuses", test_doctor_result_valid_statuses},
    CheckDescriptor{"test_list_outcome_serializes", test_list_outcome_serializes},
    CheckDescriptor{"test_list_result_online_only", test_list_result_online_only},
    CheckDescriptor{"test_list_result_returns_outcome", test_list_result_returns_outcome},
    CheckDescriptor{"test_ring_outcome_serializes", test_ring_outcome_serializes},
    CheckDescriptor{"test_send_outcome_serializes", test_send_outcome_serializes},
    CheckDescriptor{"test_send_result_empty_body", test_send_result_empty_body},
    CheckDescriptor{"test_send_result_no_perch", test_send_result_no_perch},
    CheckDescriptor{"test_stop_outcome_serializes", test_stop_outcome_serializes},
    CheckDescriptor{"test_stop_result_no_args", test_stop_result_no_args},
    CheckDescriptor{"test_whoami_outcome_serializes", test_whoami_outcome_serializes},
};

static_assert(std::ranges::is_sorted(kChecks, {}, [](const CheckDescriptor& c) { return std::string_view(c.name); }),
              "the table is ordered by name");

class Check : public testing::Test {
 public:
  explicit Check(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (const CheckDescriptor& check : kChecks) {
    testing::RegisterTest("result_variants", check.name, nullptr, nullptr, "tests/result_variants", 0,
                          [body = check.body]() -> testing::Test* { return new Check(body); });
  }
  return RUN_ALL_TESTS();
}
