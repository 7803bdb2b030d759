#pragma once

// JSON reading without exceptions, and the typed-record reader shared by the
// stored records (perch records, sync settings, history records).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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
std::optional<std::uint64_t> as_unsigned(const Value& value,
                                         std::uint64_t max = UINT64_MAX);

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

}  // namespace lumo::json
