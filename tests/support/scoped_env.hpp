#pragma once

// Sets an environment variable for one scope and puts the old value back.

#include <optional>
#include <string>

#include "common/platform/env.hpp"
#include "support/scratch_home.hpp"

namespace lumo::testing_support {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), saved_(platform::env_var(name)) {
    set_env(name_, std::move(value));
  }
  ~ScopedEnv() { set_env(name_, saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace lumo::testing_support
