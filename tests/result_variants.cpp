// The check executable: named checks that pin down the outcome records of the
// commands and their JSON form. The table below is handed to the runner as is;
// select checks with --gtest_filter=result_variants.<name>.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/outcomes.hpp"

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

struct CheckDescriptor {
  const char* name;
  void (*body)();
};

// Ordered by name, in ascending byte order.
constexpr std::array kChecks{
    CheckDescriptor{"test_doctor_outcome_serializes", test_doctor_outcome_serializes},
    CheckDescriptor{"test_list_outcome_serializes", test_list_outcome_serializes},
    CheckDescriptor{"test_ring_outcome_serializes", test_ring_outcome_serializes},
    CheckDescriptor{"test_send_outcome_serializes", test_send_outcome_serializes},
    CheckDescriptor{"test_stop_outcome_serializes", test_stop_outcome_serializes},
    CheckDescriptor{"test_whoami_outcome_serializes", test_whoami_outcome_serializes},
};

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
