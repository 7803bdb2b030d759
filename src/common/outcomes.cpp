/*
 * Renders command results as compact JSON and builds the JSON Schema text that goes with them. A
 * table of rows per record drives both: form::to_json walks it with a Writer, whose row callbacks
 * append to one string, while object_schema reads only the shapes. Nested lists reach their row
 * tables through the same accessor functions in either case. A text that is not valid UTF-8 does
 * not stop the walk; the Writer notes the first one and to_json returns it as the error at the
 * end. The word arrays serve both the schema's enum and wire_name, so words and switch cases have
 * to change together.
 */
#include "common/outcomes.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace lumo {
namespace form {
namespace {

using Json = nlohmann::ordered_json;

// Printable ASCII without a quote or a backslash is written as it is; any
// other text as the document renderer escapes it.
bool plain(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up fail on either kind of char: where it is signed they are negative and so
    // below 0x20, where it is unsigned they are above 0x7e.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

const char* type_word(Type type) {
  switch (type) {
    case Type::String: return "string";
    case Type::Integer: return "integer";
    case Type::Number: return "number";
    case Type::Boolean: return "boolean";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "null";
}

// Invalid UTF-8 becomes U+FFFD instead of throwing, so making a schema has no such error to
// report. The indent of -1 keeps the text on one line, and the false leaves non-ASCII characters
// unescaped.
std::string quoted(std::string_view text) { return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace); }

// Adds a keyword only when the shape sets it. The pending row of a perch, for example, gives
// {"type":"integer","minimum":0,"description":"Messages waiting for it"}.
std::string field_schema(const Shape& shape) {
  std::string out = "{\"type\":";
  if (shape.nullable) {
    out += std::string("[\"") + type_word(shape.type) + "\",\"null\"]";
  } else {
    out += std::string("\"") + type_word(shape.type) + "\"";
  }
  if (!shape.values.empty()) {
    out += ",\"enum\":[";
    for (std::size_t i = 0; i < shape.values.size(); ++i) out += (i > 0 ? "," : "") + quoted(shape.values[i]);
    out += ']';
  }
  if (!shape.pattern.empty()) out += ",\"pattern\":" + quoted(shape.pattern);
  // Tests whether a bound is present, not its value, so a minimum of 0 is still written.
  if (shape.minimum) out += ",\"minimum\":" + std::to_string(*shape.minimum);
  if (shape.maximum) out += ",\"maximum\":" + std::to_string(*shape.maximum);
  // The item function wins when both are set. It is called only now, while the schema is being
  // made, and its result goes in unquoted because it is JSON text already.
  if (shape.items != nullptr) {
    out += ",\"items\":" + shape.items();
  } else if (!shape.item_type.empty()) {
    out += ",\"items\":{\"type\":" + quoted(shape.item_type) + "}";
  }
  if (!shape.description.empty()) out += ",\"description\":" + quoted(shape.description);
  return out + "}";
}

}  // namespace

void Writer::text(std::string_view value) {
  // A shortcut past building a Json value; the slow path would give the same bytes for such text.
  if (plain(value)) {
    out_ += '"';
    out_ += value;
    out_ += '"';
    return;
  }
  try {
    out_ += Json(std::string(value))
                .dump(-1, ' ', false, invalid_ == Invalid::Replace ? Json::error_handler_t::replace
                                                                   : Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    // dump throws before anything is appended, so null takes the value's place and the remaining
    // fields can still be written. Only the first error is kept; form::to_json looks for it after
    // the walk and returns it in place of the text.
    if (!problem_) problem_ = Error{std::string("cannot render outcome: ") + e.what()};
    out_ += "null";
  }
}

void Writer::text_or_null(std::string_view value) {
  if (value.empty()) {
    null();
  } else {
    text(value);
  }
}

// An optional holding an empty string is written as "", not null, unlike in text_or_null.
void Writer::optional_text(const std::optional<std::string>& value) {
  if (value) {
    text(*value);
  } else {
    null();
  }
}

void Writer::integer(std::int64_t value) { out_ += std::to_string(value); }
// Kept apart from integer, where a value above the int64_t maximum would turn negative.
void Writer::unsigned_integer(std::uint64_t value) { out_ += std::to_string(value); }
void Writer::boolean(bool value) { out_ += value ? "true" : "false"; }
void Writer::null() { out_ += "null"; }

void Writer::texts(const std::vector<std::string>& values) {
  out_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ',';
    text(values[i]);
  }
  out_ += ']';
}

// Shapes a and b, of which only a is required, give both under properties and "required":["a"];
// with none required the keyword is left out. As additionalProperties is false, a validator
// rejects an object with a key that has no shape here.
std::string object_schema(std::span<const Shape> shapes) {
  std::string properties, required;
  for (const Shape& shape : shapes) {
    properties += (properties.empty() ? "" : ",") + quoted(shape.name) + ":" + field_schema(shape);
    if (shape.required) required += (required.empty() ? "" : ",") + quoted(shape.name);
  }
  std::string out = "{\"type\":\"object\",\"properties\":{" + properties + "}";
  if (!required.empty()) out += ",\"required\":[" + required + "]";
  return out + ",\"additionalProperties\":false}";
}

}  // namespace form

namespace {

using form::Field;
using form::Shape;
using form::Type;
using form::Writer;

// wire_name picks these words by index, so their order must follow its cases. The arrays must also
// live as long as the tables below, because Shape::values is only a span over them.
constexpr std::array<std::string_view, 4> kSendWords{"sent", "queued", "no_perch", "empty_message"};
constexpr std::array<std::string_view, 4> kRingWords{"sent_and_replied", "queued", "no_perch", "empty_message"};
constexpr std::array<std::string_view, 2> kStopWords{"single", "all"};

// Row order is the key order of the JSON. Writer::object copies a row's name without escaping it,
// so a name must hold no quote or backslash. The callbacks capture nothing, since they have to
// convert to plain function pointers.
const Field<SendOutcome> kSendFields[] = {
    {{"target", Type::String, "The perch the message was for, as named"},
     [](Writer& w, const SendOutcome& o) { w.text(o.target); }},
    {{.name = "status", .type = Type::String,
      .description = "sent: an agent is there; queued: it waits in the perch's inbox", .values = kSendWords},
     [](Writer& w, const SendOutcome& o) { w.text(wire_name(o.status)); }},
    {{"queued", Type::Boolean, "Whether it waits in the inbox for the agent to read"},
     [](Writer& w, const SendOutcome& o) { w.boolean(o.queued); }},
};

// The trailing true in the reply row is Shape::nullable. It makes the schema type
// ["string","null"], which is needed because optional_text writes null when there is no reply.
const Field<RingOutcome> kRingFields[] = {
    {{"target", Type::String, "The perch rung, as named"}, [](Writer& w, const RingOutcome& o) { w.text(o.target); }},
    {{.name = "status", .type = Type::String,
      .description = "sent_and_replied: the reply came; queued: none came in time, the message waits",
      .values = kRingWords},
     [](Writer& w, const RingOutcome& o) { w.text(wire_name(o.status)); }},
    {{"reply", Type::String, "The first reply's text, or null", true},
     [](Writer& w, const RingOutcome& o) { w.optional_text(o.reply); }},
};

// A member of PerchInfo without a row, such as agent_unknown, reaches neither the JSON nor the
// schema.
const Field<PerchInfo> kPerchFields[] = {
    {{"id", Type::String, "The perch id"}, [](Writer& w, const PerchInfo& p) { w.text(p.id); }},
    {{.name = "pending", .type = Type::Integer, .description = "Messages waiting for it", .minimum = 0},
     [](Writer& w, const PerchInfo& p) { w.unsigned_integer(p.pending); }},
    {{"state", Type::String, "What its agent is doing, as it says"},
     [](Writer& w, const PerchInfo& p) { w.text(p.state); }},
    {{"online", Type::Boolean, "Whether an agent is there"}, [](Writer& w, const PerchInfo& p) { w.boolean(p.online); }},
    {{"is_live", Type::Boolean, "Whether its agent counts as live"},
     [](Writer& w, const PerchInfo& p) { w.boolean(p.is_live); }},
};

// Builds the item schema from the same perch_fields() that the callbacks of kListFields hand to
// Writer::objects, so a row added to kPerchFields shows up on both sides.
std::string perch_items() { return form::object_schema(perch_fields()); }

const Field<ListOutcome> kListFields[] = {
    {{.name = "online", .type = Type::Array, .description = "Perches with an agent there", .items = perch_items},
     [](Writer& w, const ListOutcome& o) { w.objects(o.online, perch_fields()); }},
    {{.name = "offline", .type = Type::Array, .description = "Perches without one", .items = perch_items},
     [](Writer& w, const ListOutcome& o) { w.objects(o.offline, perch_fields()); }},
};

// The items of stopped are bare strings, so item_type is enough and no item function is needed.
// With nothing stopped the value is [], not null.
const Field<StopOutcome> kStopFields[] = {
    {{.name = "stopped", .type = Type::Array, .description = "The perches stopped", .item_type = "string"},
     [](Writer& w, const StopOutcome& o) { w.texts(o.stopped); }},
    {{.name = "mode", .type = Type::String, .values = kStopWords},
     [](Writer& w, const StopOutcome& o) { w.text(wire_name(o.mode)); }},
};

// The status row sets no values, so the schema accepts any text there, and the check's own word is
// written unchanged.
const Field<DoctorCheck> kDoctorCheckFields[] = {
    {{"name", Type::String}, [](Writer& w, const DoctorCheck& c) { w.text(c.name); }},
    {{"status", Type::String}, [](Writer& w, const DoctorCheck& c) { w.text(c.status); }},
    {{"detail", Type::String}, [](Writer& w, const DoctorCheck& c) { w.text(c.detail); }},
};

std::string doctor_check_items() { return form::object_schema(doctor_check_fields()); }

// The counts are written as the record holds them. Nothing here compares them with the checks, so
// whoever fills the record has to keep the two in step.
const Field<DoctorOutcome> kDoctorFields[] = {
    {{.name = "checks", .type = Type::Array, .items = doctor_check_items},
     [](Writer& w, const DoctorOutcome& o) { w.objects(o.checks, doctor_check_fields()); }},
    {{.name = "pass_count", .type = Type::Integer, .minimum = 0},
     [](Writer& w, const DoctorOutcome& o) { w.unsigned_integer(o.pass_count); }},
    {{.name = "warn_count", .type = Type::Integer, .minimum = 0},
     [](Writer& w, const DoctorOutcome& o) { w.unsigned_integer(o.warn_count); }},
    {{.name = "fail_count", .type = Type::Integer, .minimum = 0},
     [](Writer& w, const DoctorOutcome& o) { w.unsigned_integer(o.fail_count); }},
};

const Field<WhoamiOutcome> kWhoamiFields[] = {
    {{"lumo_id", Type::String, "The perch id other agents write to"},
     [](Writer& w, const WhoamiOutcome& o) { w.text(o.lumo_id); }},
    {{"is_live", Type::Boolean, "Whether its agent counts as live"},
     [](Writer& w, const WhoamiOutcome& o) { w.boolean(o.is_live); }},
};

const Field<Group> kGroupFields[] = {
    {{"name", Type::String}, [](Writer& w, const Group& g) { w.text(g.name); }},
    {{.name = "members", .type = Type::Array, .item_type = "string"},
     [](Writer& w, const Group& g) { w.texts(g.members); }},
};

std::string group_items() { return form::object_schema(group_fields()); }

// The array sits under a key instead of being the whole document, so a list without groups gives
// {"groups":[]}.
const Field<GroupListOutcome> kGroupListFields[] = {
    {{.name = "groups", .type = Type::Array, .items = group_items},
     [](Writer& w, const GroupListOutcome& o) { w.objects(o.groups, group_fields()); }},
};

}  // namespace

// The spans returned here point at tables with static storage, so they stay valid for the whole
// run and cost no copy.
form::Fields<SendOutcome> send_fields() { return kSendFields; }
form::Fields<RingOutcome> ring_fields() { return kRingFields; }
form::Fields<PerchInfo> perch_fields() { return kPerchFields; }
form::Fields<ListOutcome> list_fields() { return kListFields; }
form::Fields<StopOutcome> stop_fields() { return kStopFields; }
form::Fields<DoctorCheck> doctor_check_fields() { return kDoctorCheckFields; }
form::Fields<DoctorOutcome> doctor_fields() { return kDoctorFields; }
form::Fields<WhoamiOutcome> whoami_fields() { return kWhoamiFields; }
form::Fields<Group> group_fields() { return kGroupFields; }
form::Fields<GroupListOutcome> group_list_fields() { return kGroupListFields; }

// Cases and words are matched by position alone: a new status needs a word in kSendWords and a
// case with its index. The empty text at the end is reached only by a value outside the
// enumerators.
std::string_view wire_name(SendStatus status) {
  switch (status) {
    case SendStatus::Sent: return kSendWords[0];
    case SendStatus::Queued: return kSendWords[1];
    case SendStatus::NoPerch: return kSendWords[2];
    case SendStatus::EmptyMessage: return kSendWords[3];
  }
  return "";
}

std::string_view wire_name(RingStatus status) {
  switch (status) {
    case RingStatus::SentAndReplied: return kRingWords[0];
    case RingStatus::Queued: return kRingWords[1];
    case RingStatus::NoPerch: return kRingWords[2];
    case RingStatus::EmptyMessage: return kRingWords[3];
  }
  return "";
}

// Anything but Single is written as "all", so a further mode would need a branch of its own.
std::string_view wire_name(StopMode mode) { return mode == StopMode::Single ? kStopWords[0] : kStopWords[1]; }

Result<std::string> to_json(const SendOutcome& o) { return form::to_json(o, send_fields()); }
Result<std::string> to_json(const RingOutcome& o) { return form::to_json(o, ring_fields()); }

// Three perches online and two offline reserve 32 + 100 * 5 = 532 bytes. The figure is only a
// starting size: longer rows make the string grow again and do not change the result.
Result<std::string> to_json(const ListOutcome& o) {
  // About a hundred bytes a row: one allocation instead of a dozen doublings.
  return form::to_json(o, list_fields(), 32 + 100 * (o.online.size() + o.offline.size()));
}

Result<std::string> to_json(const StopOutcome& o) { return form::to_json(o, stop_fields()); }
Result<std::string> to_json(const DoctorOutcome& o) { return form::to_json(o, doctor_fields()); }
Result<std::string> to_json(const WhoamiOutcome& o) { return form::to_json(o, whoami_fields()); }
Result<std::string> to_json(const GroupListOutcome& o) { return form::to_json(o, group_list_fields()); }

}  // namespace lumo
