#pragma once

// The records the commands return, and their compact JSON form: keys in field
// order, no whitespace, null for an absent value, non-ASCII text unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/groups.hpp"

namespace lumo {

enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };
enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage };
enum class StopMode { Single, All };

std::string_view wire_name(SendStatus status);
std::string_view wire_name(RingStatus status);
std::string_view wire_name(StopMode mode);

struct SendOutcome {
  std::string target;
  SendStatus status;
  bool queued;
};

struct RingOutcome {
  std::string target;
  RingStatus status;
  std::optional<std::string> reply;
};

struct PerchInfo {
  std::string id;
  std::uint64_t pending;
  std::string state;
  bool online;
  bool is_live;
  // The agent runs on another system sharing the home, whose processes
  // cannot be examined here (not part of the JSON form).
  bool agent_unknown = false;
};

struct ListOutcome {
  std::vector<PerchInfo> online;
  std::vector<PerchInfo> offline;
};

struct StopOutcome {
  std::vector<std::string> stopped;
  StopMode mode;
};

struct DoctorCheck {
  std::string name;
  std::string status;
  std::string detail;
};

struct DoctorOutcome {
  std::vector<DoctorCheck> checks;
  std::uint32_t pass_count;
  std::uint32_t warn_count;
  std::uint32_t fail_count;
};

struct WhoamiOutcome {
  std::string lumo_id;
  bool is_live;
};

// `lumo group list`: every group, or the one asked for, by name.
struct GroupListOutcome {
  std::vector<Group> groups;
};

// The compact JSON text, or an error when a text is not valid UTF-8.
Result<std::string> to_json(const SendOutcome& outcome);
Result<std::string> to_json(const RingOutcome& outcome);
Result<std::string> to_json(const ListOutcome& outcome);
Result<std::string> to_json(const StopOutcome& outcome);
Result<std::string> to_json(const DoctorOutcome& outcome);
Result<std::string> to_json(const WhoamiOutcome& outcome);
Result<std::string> to_json(const GroupListOutcome& outcome);

}  // namespace lumo
