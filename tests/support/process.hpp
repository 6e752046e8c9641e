#pragma once

// Runs a program for black-box tests: arguments, extra environment, captured
// output and exit status.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovi::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// `env` entries replace or add variables; a value of nullopt removes one.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

ProcessResult run_program(const std::vector<std::string>& argv, const EnvChanges& env = {});

// The most memory this process has held resident so far (VmHWM), in KiB.
long peak_resident_kib();

// A program left running; killed when the object goes away.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const EnvChanges& env = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;

  // Waits until standard output holds `text`; returns everything read so far.
  std::optional<std::string> wait_for_output(const std::string& text, std::chrono::milliseconds wait);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

}  // namespace tovi::test
