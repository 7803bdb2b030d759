#pragma once

// JSON reading without exceptions, the typed-record reader shared by the
// stored records (perch records, sync settings, history records), and the
// editable documents for files lumo changes but does not own.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace lumo::json {

using Value = nlohmann::json;

// Arrays and objects nested deeper than this make a text unreadable, so that
// reading costs memory and time in proportion to the text.
inline constexpr std::size_t kMaxDepth = 64;

// Any JSON value; surrounding whitespace allowed, trailing content rejected.
// A member given more than once in an object keeps its last value.
Result<Value> parse(std::string_view text);

// Like parse, for a record read with ObjectReader: a member given more than
// once holds a binary value instead (no JSON text can produce one), which
// ObjectReader reports as a duplicate field.
Result<Value> parse_document(std::string_view text);

// A document read to be changed and written back: members keep their order,
// and every number keeps the text it was written with ("1.0", "1e3", "-0",
// 12345678901234567890123, 1e400), which no double or 64-bit integer could
// give back. Such a number is held as a binary value of subtype kNumberText
// (no JSON text can produce a binary value); numbers put in by the program
// are ordinary numbers. Everything else reads as `parse` reads it, except
// that a number beyond a double's range is read too.
using Editable = nlohmann::ordered_json;
inline constexpr std::uint64_t kNumberText = 0x4e756d;  // "Num"

Result<Editable> parse_editable(std::string_view text);

// The document as JSON text indented by two spaces, numbers read by
// parse_editable written exactly as they were read, ending with a line feed.
std::string dump_editable(const Editable& document);

// A JSON number written as an integer (no fraction, no exponent) within 0..max.
std::optional<std::uint64_t> as_unsigned(const Value& value, std::uint64_t max = UINT64_MAX);

// Reads the members of one object of a parse_document result. A member of the
// record that occurs twice, is absent when required, or has the wrong type is
// an error; members the record does not name are never looked at.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& object) : object_(&object) {}

  // The member, or nullptr when absent; an error when it occurs twice.
  Result<const Value*> member(std::string_view key) const;

  Result<std::string> required_string(std::string_view key) const;
  // Absent or null: no value.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // Absent or null: no value; otherwise an integer within 0..4294967295.
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;

 private:
  const Value* object_;
};

// Moves the value of `result` into `field`, or its error into `error`.
// False on error, so that a record's members chain with &&.
template <class T, class F>
bool take(Result<T>&& result, F& field, Error& error) {
  if (!result) {
    error = std::move(result.error());
    return false;
  }
  field = std::move(*result);
  return true;
}

// The array of objects at `key`, each read by `read_entry`; absent is an empty
// list, null or any other type is an error.
template <class ReadEntry>
auto read_entries(const ObjectReader& reader, std::string_view key, ReadEntry read_entry)
    -> Result<std::vector<typename decltype(read_entry(reader))::value_type>> {
  using Entry = typename decltype(read_entry(reader))::value_type;
  auto m = reader.member(key);
  if (!m) return std::unexpected(m.error());
  std::vector<Entry> entries;
  if (*m == nullptr) return entries;
  if (!(*m)->is_array()) return fail("invalid type for `" + std::string(key) + "`, expected a sequence");
  for (const Value& element : **m) {
    if (!element.is_object())
      return fail("invalid type for `" + std::string(key) + "` entry, expected a map");
    auto entry = read_entry(ObjectReader(element));
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace lumo::json
