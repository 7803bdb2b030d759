#pragma once

// JSON reading without exceptions, and the typed-record reader shared by the
// stored records (perch records, sync settings, history records).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace lumo::json {

using Value = nlohmann::json;

// Any JSON value; surrounding whitespace allowed, trailing content rejected.
Result<Value> parse(std::string_view text);

// A parsed document that remembers which object members were given more than
// once (by JSON pointer); the value keeps the last of them.
struct Document {
  Value value;
  std::set<std::string> duplicates;
};

Result<Document> parse_document(std::string_view text);

// A JSON number written as an integer (no fraction, no exponent) within 0..max.
std::optional<std::uint64_t> as_unsigned(const Value& value, std::uint64_t max = UINT64_MAX);

// Reads the members of one object of a Document. A member of the record that
// occurs twice, is absent when required, or has the wrong type is an error;
// members the record does not name are never looked at.
class ObjectReader {
 public:
  ObjectReader(const Document& doc, const Value& object, std::string pointer);

  // The member, or nullptr when absent; an error when it occurs twice.
  Result<const Value*> member(std::string_view key) const;

  Result<std::string> required_string(std::string_view key) const;
  // Absent or null: no value.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // Absent or null: no value; otherwise an integer within 0..4294967295.
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;

  // A reader for an object nested at `key`'s value, e.g. an array element.
  ObjectReader nested(const Value& object, std::string_view suffix) const;
  const std::string& pointer() const { return pointer_; }

 private:
  const Document* doc_;
  const Value* object_;
  std::string pointer_;
};

// "/" followed by `key` with JSON-pointer escaping.
std::string pointer_step(std::string_view key);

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
  std::size_t index = 0;
  for (const Value& element : **m) {
    const std::string suffix = pointer_step(key) + "/" + std::to_string(index++);
    if (!element.is_object())
      return fail("invalid type for `" + std::string(key) + "` entry, expected a map");
    auto entry = read_entry(reader.nested(element, suffix));
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace lumo::json
