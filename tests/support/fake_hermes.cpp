/*
 * Builds two fakes on FakeProgram. One is a hermes binary that answers "--version" and records a
 * shared set of variables. The other is an installer whose bash script copies that binary into a
 * layout below the runtime root and exits with a chosen status. Each installer builder call
 * rewrites the whole script from the current fields, so the builders can be called in any order
 * and the last value set for each field wins.
 */
#include "support/fake_hermes.hpp"

namespace tovi::test {

namespace fs = std::filesystem;

namespace {

// Each embedded single quote becomes '\'' (close the quote, add an escaped quote, reopen), so it's
// becomes 'it'\''s'. The shell then passes $, spaces and backslashes through literally.
std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// This function-local static is built once. The binary and the installer both record this same
// list.
const std::vector<std::string>& FakeHermesBinary::recorded_variables() {
  static const std::vector<std::string> names{
      "HOME",
      "HERMES_HOME",
      "HERMES_INSTALL_DIR",
      "TOVI_HERMES_PHASE3_ROOT",
      "TOVI_HERMES_RUNTIME_ROOT",
      "TOVI_HERMES_RUNTIME_CONFIG",
      "TOVI_HERMES_RUNTIME_DATA",
      "TOVI_HERMES_RUNTIME_LOGS",
      "TOVI_HERMES_RUNTIME_SECRETS",
      "TOVI_HERMES_GENERATED_CONFIG_PATH",
      "TOVI_HERMES_INSTALL_CONTEXT_PATH",
      "TOVI_HERMES_INSTALL_PLAN_PATH",
      "TOVI_HERMES_SECRET_BUNDLE_PATH",
      "TOVI_HERMES_SECRET_BUNDLE_KEY_PATH",
      "TOVI_HERMES_CONFIG_PREVIEW_PATH",
      "TOVI_HERMES_INSTALL_RECEIPT_PATH",
      "TOVI_HERMES_INSTALL_VERIFICATION_PATH",
      "TOVI_HERMES_PROVIDER_VALIDATION_PATH",
      "TOVI_HERMES_GATEWAY_VALIDATION_PATH",
      "TOVI_HERMES_SETUP_TOKEN",
  };
  return names;
}

FakeHermesBinary::FakeHermesBinary(const fs::path& dir) : program_(dir, "hermes") {
  // Only "--version" gets this answer. Every other first argument falls to the default answer,
  // which is exit 0 with no output unless changed through program().
  program_.on("--version", 0, std::string(kVersionLine) + "\n");
  program_.record_environment(recorded_variables());
}

std::vector<std::pair<std::string, std::string>> FakeHermesBinary::config_sets() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& args : program_.calls()) {
    // Only calls with exactly four arguments count. A "config set KEY" with no value, or with
    // extra arguments, is skipped.
    if (args.size() == 4 && args[0] == "config" && args[1] == "set") out.emplace_back(args[2], args[3]);
  }
  return out;
}

// Returns a path relative to the runtime root. None gives an empty path, but write_script never
// uses it because it checks for None first.
fs::path hermes_layout_path(HermesLayout layout) {
  switch (layout) {
    case HermesLayout::LocalBin:
      return fs::path(".local") / "bin" / "hermes";
    case HermesLayout::VenvBin:
      return fs::path("hermes-agent") / "venv" / "bin" / "hermes";
    case HermesLayout::InstallDir:
      return fs::path("hermes-agent") / "hermes";
    case HermesLayout::None:
      break;
  }
  return {};
}

FakeHermesInstaller::FakeHermesInstaller(const fs::path& bin_dir, const FakeHermesBinary& binary,
                                         std::string name)
    : program_(bin_dir, std::move(name)), binary_(binary.path()) {
  program_.record_environment(FakeHermesBinary::recorded_variables());
  // Writing the script here means the installer already works with the defaults (LocalBin, exit 0)
  // before any builder call.
  write_script();
}

FakeHermesInstaller& FakeHermesInstaller::lays_out(HermesLayout layout) {
  layout_ = layout;
  write_script();
  return *this;
}

FakeHermesInstaller& FakeHermesInstaller::exits_with(int exit_code, std::string_view out, std::string_view err) {
  exit_code_ = exit_code;
  out_ = out;
  err_ = err;
  write_script();
  return *this;
}

void FakeHermesInstaller::write_script() {
  // The ":-" form falls back to HOME when TOVI_HERMES_RUNTIME_ROOT is unset or empty.
  std::string script = "root=\"${TOVI_HERMES_RUNTIME_ROOT:-$HOME}\"\n";
  // Statuses 90 to 93 show which setup step failed. A failing step exits before the configured
  // status is reached.
  script += "if [ -n \"${HERMES_INSTALL_DIR:-}\" ]; then mkdir -p \"$HERMES_INSTALL_DIR\" || exit 90; fi\n";
  if (layout_ != HermesLayout::None) {
    // The target sits inside double quotes, so $root expands when the script runs.
    const std::string target = "$root/" + hermes_layout_path(layout_).string();
    script += "mkdir -p \"$(dirname \"" + target + "\")\" || exit 91\n";
    script += "cp " + shell_quoted(binary_.string()) + " \"" + target + "\" || exit 92\n";
    script += "chmod 0755 \"" + target + "\" || exit 93\n";
  }
  // printf '%s' writes the text verbatim. It adds no newline and does not interpret % or
  // backslashes.
  script += "printf '%s' " + shell_quoted(out_) + "\n";
  script += "printf '%s' " + shell_quoted(err_) + " >&2\n";
  script += "exit " + std::to_string(exit_code_) + "\n";
  // The script is registered as the default answer, so every call runs it unless on or on_call
  // sets an answer for particular arguments.
  program_.script("", script);
}

}  // namespace tovi::test
