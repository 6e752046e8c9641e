#pragma once

// The one way the engine runs outside programs: a described command, run to
// completion with standard input closed (or fed the caller's bytes) and both
// outputs captured, reduced to a one-line status and short excerpts.

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioner/errors.hpp"

namespace tovi::provisioner {

struct CommandSpec {
  // Shown to people (progress details, receipts, failure messages).
  std::string display;
  std::string program;
  // Separate words; never parsed by a shell.
  std::vector<std::string> args;
  // Where the command comes from, e.g. "configured systemctl binary".
  std::string source;

  // "/bin/sh" "-lc" command: shell syntax in configured command texts works.
  static CommandSpec shell(std::string source, std::string command);
  // The program with its arguments; display is them joined with single spaces.
  static CommandSpec direct(std::string source, std::string program, std::vector<std::string> args);

  bool operator==(const CommandSpec&) const = default;
};

struct CommandResult {
  // "exit code 5", or for a signal "signal: 9 (SIGKILL)" (+ " (core dumped)").
  std::string status;
  // Decoded as UTF-8 (invalid bytes replaced), then cut by truncate_output.
  std::string stdout_excerpt;
  std::string stderr_excerpt;
  // Exit code 0 and nothing else.
  bool success = false;

  std::optional<int> exit_code;
  std::optional<int> signal;
  bool core_dumped = false;
  // The caller's time limit ran out and the command was killed.
  bool timed_out = false;

  // The whole outputs, decoded as UTF-8 (invalid bytes replaced) and not
  // trimmed; filled only for OutputCapture::Full.
  std::string stdout_text;
  std::string stderr_text;
  // Standard output byte for byte; filled only for CommandStreams::raw_stdout.
  std::string stdout_bytes;

  // The platform's wording: "exit status: 5", "signal: 9 (SIGKILL)" (+ " (core dumped)").
  std::string exit_status_text() const;
};

// Whether a result keeps the whole outputs besides the excerpts.
enum class OutputCapture { Excerpts, Full };

// For a program that reads a request on standard input and answers on
// standard output.
struct CommandStreams {
  // Written to standard input, which is closed after the last byte; without
  // it, standard input is /dev/null. A command that exits without reading it
  // all is not an error.
  std::optional<std::string> input;
  // Keep standard output undecoded in CommandResult::stdout_bytes.
  bool raw_stdout = false;
};

// Runs the command and waits for it. `environment` adds to or overrides the
// service's own environment. Without a time limit the wait is unbounded; with
// one, the command and everything it started in its process group are killed
// when it runs out. Io when the program cannot be started.
std::expected<CommandResult, ProvisionerError> execute_command(
    const CommandSpec& cmd, const std::map<std::string, std::string>& environment = {},
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
    OutputCapture capture = OutputCapture::Excerpts, const CommandStreams& streams = {});

// Surrounding whitespace removed, then at most 240 Unicode scalar values;
// longer texts get "..." after the first 240.
std::string truncate_output(std::string_view text);

// "{what} command failed: {display} ({status})", plus ": {stderr excerpt}" when
// standard error said something. Standard output is never part of it.
std::string command_failed_error(std::string_view what, std::string_view display,
                                 const CommandResult& result);

// "120 s", or "250 ms" when not whole seconds.
std::string format_time_limit(std::chrono::milliseconds limit);

// "SIGKILL" for 9; empty for numbers without a conventional name.
std::string_view signal_name(int signal);

}  // namespace tovi::provisioner
