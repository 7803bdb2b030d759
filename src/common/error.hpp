#pragma once

#include <expected>
#include <string>
#include <utility>

namespace lumo {

// The error half of every fallible operation: a text meant for a person.
struct Error {
  std::string message;
  // Set for the few errors after which no command may go on (a clock before
  // the Unix epoch): the command ends showing `message` alone, status 1,
  // whatever it would otherwise make of a failure at that point.
  bool fatal = false;
};

template <class T>
using Result = std::expected<T, Error>;

// An unexpected value holding `message`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace lumo

// Returns the error of `result` (a Result, or an expression giving one) from
// the enclosing function, which must itself return a Result; otherwise goes
// on. The expression is evaluated once.
#define TRY(result)                                                               \
  do {                                                                            \
    auto&& lumo_try_result_ = (result);                                           \
    if (!lumo_try_result_) return std::unexpected(std::move(lumo_try_result_).error()); \
  } while (false)

// Declares `var` with the value of `result` (a Result, or an expression giving
// one), or returns its error from the enclosing function, which must itself
// return a Result. The expression is evaluated once.
#define LUMO_TRY_CONCAT_(a, b) a##b
#define LUMO_TRY_NAME_(line) LUMO_TRY_CONCAT_(lumo_try_assign_, line)
#define TRY_ASSIGN(var, result) TRY_ASSIGN_IMPL_(var, result, LUMO_TRY_NAME_(__LINE__))
#define TRY_ASSIGN_IMPL_(var, result, tmp)                                   \
  auto&& tmp = (result);                                                     \
  if (!tmp) return std::unexpected(std::move(tmp).error());                  \
  var = std::move(*tmp)
