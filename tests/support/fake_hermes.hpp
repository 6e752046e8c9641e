#pragma once

// Fakes of the Hermes runtime: its command-line tool and the installer that
// lays it out in the runtime tree.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_program.hpp"

namespace tovi::test {

// The runtime's `hermes` tool. Every copy the installer lays out records into
// the same place, so `calls()` sees calls of all copies. It answers
// "--version" with a version line, and succeeds for everything else until
// told otherwise through program().
class FakeHermesBinary {
 public:
  static constexpr std::string_view kVersionLine = "Hermes Agent 0.0.0 (fake)";
  // The variables recorded for every call.
  static const std::vector<std::string>& recorded_variables();

  // Writes the master copy to `dir`/hermes.
  explicit FakeHermesBinary(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return program_.path(); }
  FakeProgram& program() { return program_; }

  std::vector<std::vector<std::string>> calls() const { return program_.calls(); }
  std::map<std::string, std::string> call_environment(std::size_t index) const {
    return program_.call_environment(index);
  }
  // Key and value of every "config set KEY VALUE" call, in call order.
  std::vector<std::pair<std::string, std::string>> config_sets() const;

 private:
  FakeProgram program_;
};

// Where an installer puts the binary, below the runtime root.
enum class HermesLayout {
  LocalBin,    // .local/bin/hermes
  VenvBin,     // hermes-agent/venv/bin/hermes
  InstallDir,  // hermes-agent/hermes
  None,        // nothing: an install that "succeeds" without a binary
};

std::filesystem::path hermes_layout_path(HermesLayout layout);

// The installer hook. It finds the runtime root in TOVI_HERMES_RUNTIME_ROOT
// (or HOME), creates HERMES_INSTALL_DIR when given, copies the binary to the
// chosen place with mode 0755, and exits with the configured status (0
// unless told otherwise). Its calls and runtime variables are recorded.
class FakeHermesInstaller {
 public:
  FakeHermesInstaller(const std::filesystem::path& bin_dir, const FakeHermesBinary& binary,
                      std::string name = "tovi-hermes-agent-install");

  const std::filesystem::path& path() const { return program_.path(); }
  FakeProgram& program() { return program_; }

  FakeHermesInstaller& lays_out(HermesLayout layout);
  // Ends with this status after laying out (or not, with HermesLayout::None).
  FakeHermesInstaller& exits_with(int exit_code, std::string_view out = "", std::string_view err = "");

  std::vector<std::vector<std::string>> calls() const { return program_.calls(); }
  std::map<std::string, std::string> call_environment(std::size_t index) const {
    return program_.call_environment(index);
  }

 private:
  void write_script();

  FakeProgram program_;
  std::filesystem::path binary_;
  HermesLayout layout_ = HermesLayout::LocalBin;
  int exit_code_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace tovi::test
