#pragma once

#include <expected>
#include <string>
#include <utility>

namespace lumo {

// The error half of every fallible operation: a text meant for a person.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// An unexpected value holding `message`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace lumo
