#pragma once

// Stand-ins for outside programs (systemctl, journalctl, installers, ...).
// A fake is a small shell script in a directory of the test's own; it records
// every call's arguments and answers with the exit code and output the test
// configured for the call's first argument (or the default answer). Answers
// may also be set for the n-th call, and chosen environment variables of
// every call can be recorded.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::test {

class FakeProgram {
 public:
  // Writes the executable `bin_dir/name`.
  FakeProgram(const std::filesystem::path& bin_dir, std::string name);

  const std::filesystem::path& path() const { return path_; }

  // The answer for calls whose first argument is `first_arg`; "" sets the
  // default answer for every other call (exit 0 and no output until set).
  FakeProgram& on(std::string_view first_arg, int exit_code, std::string_view out = "",
                  std::string_view err = "");
  // Runs `shell` (bash, with the call's arguments as "$@" and the call's
  // 1-based number in FAKE_CALL) for such calls; its exit status is the
  // answer. Takes precedence over `on` for the same first argument.
  FakeProgram& script(std::string_view first_arg, std::string_view shell);
  // The answer for the `nth` (1-based) call whose first argument is
  // `first_arg`; "" counts every call. Takes precedence over `on` and `script`.
  FakeProgram& on_call(std::string_view first_arg, std::size_t nth, int exit_code,
                       std::string_view out = "", std::string_view err = "");

  // Records these variables (when set) for every later call.
  FakeProgram& record_environment(const std::vector<std::string>& names);
  // The recorded variables of call `index` (0-based, in call order).
  std::map<std::string, std::string> call_environment(std::size_t index) const;

  // Every call's arguments (without the program name), in call order.
  std::vector<std::vector<std::string>> calls() const;
  // Calls whose first argument is `first_arg`.
  std::vector<std::vector<std::string>> calls_with(std::string_view first_arg) const;

  // Where the fake keeps its records; scripts may leave files here.
  const std::filesystem::path& state_dir() const { return state_dir_; }

 private:
  std::filesystem::path response_dir(std::string_view first_arg) const;
  std::filesystem::path call_answer_dir(std::string_view first_arg, std::size_t nth) const;

  std::filesystem::path path_;
  std::filesystem::path state_dir_;
};

}  // namespace tovi::test
