#pragma once

// Checks a JSON value against the part of JSON Schema that lumo's tool
// schemas use: type (one or a list), enum, pattern, minimum, maximum,
// properties, required, additionalProperties false, items and $ref to
// "#/$defs/NAME". A keyword it does not know is a problem too, so that a
// schema cannot pass by using what the check would ignore.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumo::testing_support {

// Every way `value` breaks `schema`, each as "PATH: what"; empty when it
// matches.
std::vector<std::string> schema_problems(const nlohmann::json& schema, const nlohmann::json& value);

}  // namespace lumo::testing_support
