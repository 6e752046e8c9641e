/*
 * Builds stateful fakes of systemctl and journalctl on top of FakeProgram. Each constructor
 * installs a shell script under an empty verb key, with its state directory quoted into the
 * script's first line; answers set with on() take over their own verbs. The systemctl script and
 * the C++ setters share state through empty marker files named <unit>.active and <unit>.enabled. A
 * test can therefore preset a unit before the code under test runs and check it afterwards. The
 * journalctl script prints the file that set_lines wrote for the unit.
 */
#include "support/fake_system_tools.hpp"

#include "support/temp_dir.hpp"

namespace tovi::test {

namespace fs = std::filesystem;

namespace {

// Wraps the path in single quotes so the shell takes it literally, and turns each embedded quote
// into '\'' (close, escaped quote, reopen). For example, a'b gives 'a'\''b'.
std::string shell_quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

FakeSystemctl::FakeSystemctl(const fs::path& bin_dir, std::string name)
    : program_(bin_dir, std::move(name)), units_dir_(program_.state_dir() / "units") {
  // The directory has to exist before the script's `: >` redirections can create markers in it on
  // the first call.
  fs::create_directories(units_dir_);
  // The first argument not starting with '-' is the verb and the rest are units, so `--no-block
  // restart a b` creates both a.active and b.active. is-active, is-enabled and status look only at
  // the first unit, and unknown verbs fall through to exit 0.
  program_.script("", "units=" + shell_quoted(units_dir_) + R"SH(
verb=""
targets=()
for a in "$@"; do
  case "$a" in
    -*) ;;
    *) if [ -z "$verb" ]; then verb="$a"; else targets+=("$a"); fi ;;
  esac
done
unit="${targets[0]}"
case "$verb" in
  start|restart)
    for u in "${targets[@]}"; do : > "$units/$u.active"; done ;;
  stop)
    for u in "${targets[@]}"; do rm -f "$units/$u.active"; done ;;
  enable)
    for u in "${targets[@]}"; do : > "$units/$u.enabled"; done ;;
  disable)
    for u in "${targets[@]}"; do rm -f "$units/$u.enabled"; done ;;
  is-active)
    if [ -e "$units/$unit.active" ]; then echo active; exit 0; fi
    echo inactive; exit 3 ;;
  is-enabled)
    if [ -e "$units/$unit.enabled" ]; then echo enabled; exit 0; fi
    echo disabled; exit 1 ;;
  status)
    echo "* $unit - fake unit"
    if [ -e "$units/$unit.active" ]; then echo "     Active: active (running)"; exit 0; fi
    echo "     Active: inactive (dead)"; exit 3 ;;
esac
exit 0
)SH");
}

// Uses the same naming as the script: unit "net.service" with kind "active" gives
// units_dir_/net.service.active.
fs::path FakeSystemctl::flag(std::string_view unit, std::string_view kind) const {
  return units_dir_ / (std::string(unit) + "." + std::string(kind));
}

// Writes or removes the marker the script checks, so the fake's next is-active call answers to
// match. Removing a missing marker is harmless because fs::remove then just returns false.
FakeSystemctl& FakeSystemctl::set_active(std::string_view unit, bool active) {
  if (active) {
    write_file(flag(unit, "active"), "");
  } else {
    fs::remove(flag(unit, "active"));
  }
  return *this;
}

FakeSystemctl& FakeSystemctl::set_enabled(std::string_view unit, bool enabled) {
  if (enabled) {
    write_file(flag(unit, "enabled"), "");
  } else {
    fs::remove(flag(unit, "enabled"));
  }
  return *this;
}

// Reads the marker back, so it reflects both these setters and start/stop calls made through the
// script.
bool FakeSystemctl::is_active(std::string_view unit) const { return fs::exists(flag(unit, "active")); }
bool FakeSystemctl::is_enabled(std::string_view unit) const { return fs::exists(flag(unit, "enabled")); }

FakeSystemctl& FakeSystemctl::on(std::string_view verb, int exit_code, std::string_view out,
                                 std::string_view err) {
  program_.on(verb, exit_code, out, err);
  return *this;
}

FakeJournalctl::FakeJournalctl(const fs::path& bin_dir)
    : program_(bin_dir, "journalctl"), journal_dir_(program_.state_dir() / "journal") {
  fs::create_directories(journal_dir_);
  // Only the value after the last --unit counts, and a trailing --unit with no value is ignored.
  // An unknown or missing unit prints nothing but still exits 0.
  program_.script("", "journal=" + shell_quoted(journal_dir_) + R"SH(
unit=""
while [ $# -gt 0 ]; do
  if [ "$1" = "--unit" ] && [ $# -gt 1 ]; then unit="$2"; shift; fi
  shift
done
if [ -n "$unit" ] && [ -f "$journal/$unit" ]; then cat "$journal/$unit"; fi
exit 0
)SH");
}

// Each line gets a trailing newline, so {"a","b"} writes "a\nb\n" and an empty list writes an
// empty file. A later call replaces the earlier lines.
FakeJournalctl& FakeJournalctl::set_lines(std::string_view unit, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  write_file(journal_dir_ / std::string(unit), text);
  return *this;
}

// These are plain recorders with no script; tests set answers on the returned FakeProgram.
FakeProgram make_fake_systemd_run(const fs::path& bin_dir) { return FakeProgram(bin_dir, "systemd-run"); }
FakeProgram make_fake_nmcli(const fs::path& bin_dir) { return FakeProgram(bin_dir, "nmcli"); }
FakeProgram make_fake_wpa_cli(const fs::path& bin_dir) { return FakeProgram(bin_dir, "wpa_cli"); }

}  // namespace tovi::test
