#pragma once

#include <optional>
#include <string>

namespace tovi::test {

// Sets (or, with nullopt, removes) one environment variable and restores the
// previous state when it goes away.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace tovi::test
