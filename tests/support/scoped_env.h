#pragma once
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

/// Sets (or, given nullptr, removes) one environment variable for the life of the guard.
class ScopedEnv {
 public:
  // The name is kept as a copy: callers pass names out of maps that are gone by the time the
  // guard puts the old value back.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Makes `changes` (a value sets, nullopt removes) for as long as the result lives.
inline std::vector<std::unique_ptr<ScopedEnv>> scoped_env(const EnvChanges& changes) {
  std::vector<std::unique_ptr<ScopedEnv>> guards;
  for (const auto& [name, value] : changes) {
    guards.push_back(std::make_unique<ScopedEnv>(name.c_str(), value ? value->c_str() : nullptr));
  }
  return guards;
}

}  // namespace testing_support
