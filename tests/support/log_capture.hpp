#pragma once

// Collects every log line written while it lives (replacing the default
// logger for that time), so tests can look for what must never be logged.

#include <memory>
#include <string>
#include <vector>

namespace tovi::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  std::string text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovi::test
