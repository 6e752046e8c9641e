#pragma once

// Fakes of the service manager and network tools. Each records every call
// (through FakeProgram) and answers as the test configures.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_program.hpp"

namespace tovi::test {

// systemctl with unit state: start/restart make a unit active, stop inactive,
// enable/disable toggle enabled; is-active and is-enabled answer from that
// state ("active"/exit 0 or "inactive"/exit 3; "enabled"/0 or "disabled"/1);
// status prints a short report; every other verb (daemon-reload,
// reset-failed, ...) succeeds. Options such as --no-block are skipped. An
// answer set with `on` for a verb replaces the stateful one for calls whose
// first argument is that verb.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const std::filesystem::path& bin_dir, std::string name = "systemctl");

  const std::filesystem::path& path() const { return program_.path(); }
  FakeProgram& program() { return program_; }

  FakeSystemctl& set_active(std::string_view unit, bool active);
  FakeSystemctl& set_enabled(std::string_view unit, bool enabled);
  bool is_active(std::string_view unit) const;
  bool is_enabled(std::string_view unit) const;

  // Fixed answer for one verb, e.g. on("daemon-reload", 1, "", "Access denied").
  FakeSystemctl& on(std::string_view verb, int exit_code, std::string_view out = "",
                    std::string_view err = "");

  std::vector<std::vector<std::string>> calls() const { return program_.calls(); }
  std::vector<std::vector<std::string>> calls_with(std::string_view verb) const {
    return program_.calls_with(verb);
  }

 private:
  std::filesystem::path flag(std::string_view unit, std::string_view kind) const;

  FakeProgram program_;
  std::filesystem::path units_dir_;
};

// journalctl printing the lines set for the unit named after --unit (nothing
// for other units).
class FakeJournalctl {
 public:
  explicit FakeJournalctl(const std::filesystem::path& bin_dir);

  const std::filesystem::path& path() const { return program_.path(); }
  FakeProgram& program() { return program_; }

  FakeJournalctl& set_lines(std::string_view unit, const std::vector<std::string>& lines);

  std::vector<std::vector<std::string>> calls() const { return program_.calls(); }

 private:
  FakeProgram program_;
  std::filesystem::path journal_dir_;
};

// Recording fakes that answer 0 with no output until told otherwise.
FakeProgram make_fake_systemd_run(const std::filesystem::path& bin_dir);
FakeProgram make_fake_nmcli(const std::filesystem::path& bin_dir);
FakeProgram make_fake_wpa_cli(const std::filesystem::path& bin_dir);

}  // namespace tovi::test
