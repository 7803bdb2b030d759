/*
 * Walks a schema and a value together by recursion and collects a line of text for each mismatch.
 * The entry function at the end starts one checker at the root with an empty path. Each step
 * applies the keywords of one schema node to one value, then descends into object members and
 * array elements with a longer path. The root schema stays at hand throughout, because references
 * are looked up there and not in the node that holds them.
 */
#include "support/json_schema_check.hpp"

#include <regex>
#include <set>

namespace lumo::testing_support {
namespace {

using Json = nlohmann::json;

// A number stored as floating point, such as 3.0, counts as "number" but not as "integer". An
// unknown type name matches nothing, so it shows up as a type problem.
bool has_type(const Json& value, const std::string& type) {
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "null") return value.is_null();
  return false;
}

class Checker {
 public:
  // Keeps a reference, so the root schema must outlive the checker.
  explicit Checker(const Json& root) : root_(root) {}

  void check(const Json& schema, const Json& value, const std::string& path) {
    static const std::set<std::string> known{"type",  "enum",       "pattern",
                                             "minimum", "maximum",  "properties",
                                             "required", "additionalProperties", "items",
                                             "$ref",   "$defs",      "description"};
    if (!schema.is_object()) return note(path, "the schema is not an object");
    for (const auto& [key, unused] : schema.items()) {
      if (!known.contains(key)) note(path, "the schema uses " + key + ", which this check does not know");
    }
    if (const auto ref = schema.find("$ref"); ref != schema.end()) {
      const std::string target = ref->get<std::string>();
      const std::string prefix = "#/$defs/";
      // The lookups run in this order because operator[] on a const Json must not be given a
      // missing key. "#/$defs/Entry" is looked up as "Entry".
      if (target.rfind(prefix, 0) != 0 || !root_.contains("$defs") || !root_["$defs"].contains(target.substr(prefix.size()))) {
        return note(path, "unresolved $ref " + target);
      }
      // Does not return afterwards: keywords standing beside the $ref apply to the same value too.
      check(root_["$defs"][target.substr(prefix.size())], value, path);
    }
    if (const auto type = schema.find("type"); type != schema.end()) {
      bool matched = false;
      if (type->is_string()) {
        matched = has_type(value, type->get<std::string>());
      } else {
        // With ["string", "null"], one fitting name is enough.
        for (const Json& one : *type) matched = matched || has_type(value, one.get<std::string>());
      }
      // Stops here, since the remaining keywords would only add follow-on problems for a value of
      // the wrong kind.
      if (!matched) return note(path, "is " + value.dump() + ", not of type " + type->dump());
    }
    if (const auto values = schema.find("enum"); values != schema.end()) {
      bool listed = false;
      for (const Json& one : *values) listed = listed || one == value;
      if (!listed) note(path, value.dump() + " is not one of " + values->dump());
    }
    if (const auto pattern = schema.find("pattern"); pattern != schema.end() && value.is_string()) {
      // The search is unanchored: "b" matches "abc" unless the pattern has ^ and $.
      if (!std::regex_search(value.get<std::string>(), std::regex(pattern->get<std::string>()))) {
        note(path, value.dump() + " does not match " + pattern->get<std::string>());
      }
    }
    if (value.is_number()) {
      // Both bounds are inclusive: with a minimum of 1, the value 1 passes and 0 is noted.
      if (const auto least = schema.find("minimum"); least != schema.end() && value.get<double>() < least->get<double>()) {
        note(path, value.dump() + " is below " + least->dump());
      }
      if (const auto most = schema.find("maximum"); most != schema.end() && value.get<double>() > most->get<double>()) {
        note(path, value.dump() + " is above " + most->dump());
      }
    }
    if (value.is_object()) {
      const Json properties = schema.value("properties", Json::object());
      for (const auto& [key, member] : value.items()) {
        if (properties.contains(key)) {
          check(properties[key], member, path + "/" + key);
        } else if (schema.value("additionalProperties", true) == false) {
          note(path, "has " + key + ", which the schema does not name");
        }
      }
      for (const Json& name : schema.value("required", Json::array())) {
        if (!value.contains(name.get<std::string>())) note(path, "lacks " + name.get<std::string>());
      }
    }
    if (value.is_array()) {
      if (const auto items = schema.find("items"); items != schema.end()) {
        // The second element of member "a" gets the path "/a/1".
        for (std::size_t i = 0; i < value.size(); ++i) check(*items, value[i], path + "/" + std::to_string(i));
      }
    }
  }

  std::vector<std::string> problems;

 private:
  // The root's path is empty, so it is shown as "/".
  void note(const std::string& path, const std::string& what) { problems.push_back((path.empty() ? "/" : path) + ": " + what); }
  const Json& root_;
};

}  // namespace

std::vector<std::string> schema_problems(const nlohmann::json& schema, const nlohmann::json& value) {
  Checker checker(schema);
  checker.check(schema, value, "");
  return checker.problems;
}

}  // namespace lumo::testing_support
