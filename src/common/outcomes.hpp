#pragma once

// The records the commands return, and their compact JSON form: keys in field
// order, no whitespace, null for an absent value, non-ASCII text unchanged.
//
// Each record has one field list (form::Field): a field's name, JSON type,
// description and how its value is written. The JSON text of a record and the
// JSON Schema that describes it (a tool's output schema) are both made from
// that list, so that neither can gain a field the other lacks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/groups.hpp"

namespace lumo {

namespace form {

enum class Type { String, Integer, Number, Boolean, Array, Object };

// What lets a record's text be written: strings escaped as JSON (text that
// is not valid UTF-8 refused, or shown with U+FFFD when told), and the
// fields of nested records in order.
class Writer {
 public:
  enum class Invalid { Refuse, Replace };
  explicit Writer(std::string& out, Invalid invalid = Invalid::Refuse) : out_(out), invalid_(invalid) {}

  void text(std::string_view value);
  void text_or_null(std::string_view value);  // empty text: null
  void optional_text(const std::optional<std::string>& value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value);
  void null();
  void texts(const std::vector<std::string>& values);
  template <class T, class Fields>
  void object(const T& value, const Fields& fields);
  template <class T, class Fields>
  void objects(const std::vector<T>& values, const Fields& fields);

  std::string& out() { return out_; }
  // The first text refused, if any.
  const std::optional<Error>& problem() const { return problem_; }

 private:
  std::string& out_;
  Invalid invalid_;
  std::optional<Error> problem_;
};

// What a schema says of one field (of a record, or of a tool's arguments).
struct Shape {
  std::string_view name;
  Type type;
  std::string_view description = {};
  bool nullable = false;  // null stands for "none"
  bool required = true;   // a record writes every field; arguments may be left out
  std::span<const std::string_view> values = {};  // the only texts it takes
  std::string_view pattern = {};
  std::optional<std::int64_t> minimum = std::nullopt;
  std::optional<std::int64_t> maximum = std::nullopt;
  std::string (*items)() = nullptr;  // an array's item schema, as JSON text
  std::string_view item_type = {};   // or the JSON type of its items
};

// One field of the record T: its shape and how its value is written.
template <class T>
struct Field {
  Shape shape;
  void (*write)(Writer&, const T&);
};

template <class T>
using Fields = std::span<const Field<T>>;

// The JSON Schema of an object with these fields, as compact JSON text:
// {"type":"object","properties":{...},"required":[...],"additionalProperties":false}.
std::string object_schema(std::span<const Shape> shapes);
template <class T>
std::string object_schema(Fields<T> fields) {
  std::vector<Shape> shapes;
  shapes.reserve(fields.size());
  for (const Field<T>& field : fields) shapes.push_back(field.shape);
  return object_schema(shapes);
}

template <class T, class F>
void Writer::object(const T& value, const F& fields) {
  out_ += '{';
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out_ += ',';
    first = false;
    out_ += '"';
    out_ += field.shape.name;
    out_ += "\":";
    field.write(*this, value);
  }
  out_ += '}';
}

template <class T, class F>
void Writer::objects(const std::vector<T>& values, const F& fields) {
  out_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ',';
    object(values[i], fields);
  }
  out_ += ']';
}

// The record's JSON text, or the error of a text that is not valid UTF-8.
template <class T>
Result<std::string> to_json(const T& value, Fields<T> fields, std::size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  Writer writer(out);
  writer.object(value, fields);
  if (writer.problem()) return std::unexpected(*writer.problem());
  return out;
}

}  // namespace form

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

// The field list of each record.
form::Fields<SendOutcome> send_fields();
form::Fields<RingOutcome> ring_fields();
form::Fields<PerchInfo> perch_fields();
form::Fields<ListOutcome> list_fields();
form::Fields<StopOutcome> stop_fields();
form::Fields<DoctorCheck> doctor_check_fields();
form::Fields<DoctorOutcome> doctor_fields();
form::Fields<WhoamiOutcome> whoami_fields();
form::Fields<Group> group_fields();
form::Fields<GroupListOutcome> group_list_fields();

// The compact JSON text, or an error when a text is not valid UTF-8.
Result<std::string> to_json(const SendOutcome& outcome);
Result<std::string> to_json(const RingOutcome& outcome);
Result<std::string> to_json(const ListOutcome& outcome);
Result<std::string> to_json(const StopOutcome& outcome);
Result<std::string> to_json(const DoctorOutcome& outcome);
Result<std::string> to_json(const WhoamiOutcome& outcome);
Result<std::string> to_json(const GroupListOutcome& outcome);

}  // namespace lumo
