/*
 * Implements a fake program as a generated bash script plus a state directory. On each call the
 * script numbers the call under a lock, saves its arguments (and any chosen variables) as
 * NUL-separated files, and then picks an answer directory. The order it tries is: per-call answer
 * by first argument, per-call answer by overall number, script or answer for the first argument,
 * then the default. The C++ methods only write those answer files and parse the records back, so
 * answers configured between calls affect only later calls.
 */
#include "support/fake_program.hpp"

#include <algorithm>
#include <cstdio>

#include "support/temp_dir.hpp"

namespace tovi::test {

namespace fs = std::filesystem;

namespace {

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// First arguments become directory names; keep them unambiguous.
std::string key_for(std::string_view first_arg) {
  // key_for must match the script's od -An -tx1 output. Each byte becomes two lowercase hex
  // digits, so "-v" (0x2d, 0x76) maps to "arg-2d76". If the two disagree, answers set through on()
  // are never found. Hex encoding also keeps '/' and '.' out of directory names.
  if (first_arg.empty()) return "_default";
  std::string out = "arg-";
  static constexpr char kHex[] = "0123456789abcdef";
  // The loop uses unsigned char so that a byte like 0x80 shifts to 8 rather than to a negative
  // index.
  for (unsigned char c : first_arg) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

FakeProgram::FakeProgram(const fs::path& bin_dir, std::string name)
    : path_(bin_dir / name), state_dir_(bin_dir / (".fake-" + name)) {
  fs::create_directories(state_dir_ / "calls");
  fs::create_directories(state_dir_ / "responses");
  // flock serializes the counter updates, so concurrent calls get distinct numbers. The lock is
  // released before the answer runs, so a slow script does not block other calls. The test
  // ${!name+x} records a variable that is set but empty, and skips one that is unset.
  const std::string script = R"SH(#!/bin/bash
state=)SH" + single_quoted(state_dir_.string()) + R"SH(
exec 9>>"$state/lock"
flock 9
n=$(( $(cat "$state/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$state/count"
record="$state/calls/$(printf '%08d' "$n")"
if [ $# -gt 0 ]; then printf '%s\0' "$@" > "$record"; else : > "$record"; fi
if [ -f "$state/env-names" ]; then
  envrecord="$state/env/$(printf '%08d' "$n")"
  : > "$envrecord"
  while IFS= read -r name; do
    if [ -n "${!name+x}" ]; then printf '%s=%s\0' "$name" "${!name}" >> "$envrecord"; fi
  done < "$state/env-names"
fi
key=_default
if [ $# -gt 0 ] && [ -n "$1" ]; then key="arg-$(printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n')"; fi
kn=$(( $(cat "$state/count-$key" 2>/dev/null || echo 0) + 1 ))
echo "$kn" > "$state/count-$key"
flock -u 9
exec 9>&-
dir="$state/per-call/$key/$kn"
[ -d "$dir" ] || dir="$state/per-call/_all/$n"
[ -d "$dir" ] || dir="$state/responses/$key"
[ -d "$dir" ] || dir="$state/responses/_default"
export FAKE_CALL="$n"
if [ -f "$dir/script" ]; then
  bash "$dir/script" "$@"
  exit $?
fi
[ -f "$dir/stdout" ] && cat "$dir/stdout"
[ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
exit "$(cat "$dir/exit" 2>/dev/null || echo 0)"
)SH";
  // Mode 0755 lets the code under test execute the fake.
  write_file(path_, script);
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

fs::path FakeProgram::response_dir(std::string_view first_arg) const {
  return state_dir_ / "responses" / key_for(first_arg);
}

// All three files are rewritten on each call, so a later on() for the same argument fully replaces
// the earlier answer, and empty output is stored as an empty file.
FakeProgram& FakeProgram::on(std::string_view first_arg, int exit_code, std::string_view out,
                             std::string_view err) {
  const fs::path dir = response_dir(first_arg);
  fs::create_directories(dir);
  write_file(dir / "exit", std::to_string(exit_code));
  write_file(dir / "stdout", out);
  write_file(dir / "stderr", err);
  return *this;
}

fs::path FakeProgram::call_answer_dir(std::string_view first_arg, std::size_t nth) const {
  // "" maps to _all, which the script indexes by the overall call number rather than by a
  // per-argument count. This differs from key_for(""), which gives _default.
  const std::string key = first_arg.empty() ? "_all" : key_for(first_arg);
  return state_dir_ / "per-call" / key / std::to_string(nth);
}

FakeProgram& FakeProgram::on_call(std::string_view first_arg, std::size_t nth, int exit_code,
                                  std::string_view out, std::string_view err) {
  const fs::path dir = call_answer_dir(first_arg, nth);
  fs::create_directories(dir);
  write_file(dir / "exit", std::to_string(exit_code));
  write_file(dir / "stdout", out);
  write_file(dir / "stderr", err);
  return *this;
}

// The script rereads this one-name-per-line file on every call. Calls made before this point have
// no environment record.
FakeProgram& FakeProgram::record_environment(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) list += name + "\n";
  fs::create_directories(state_dir_ / "env");
  write_file(state_dir_ / "env-names", list);
  return *this;
}

std::map<std::string, std::string> FakeProgram::call_environment(std::size_t index) const {
  char name[16];
  // The script numbers calls from 1, and %08zu matches its printf '%08d' names. A call with no
  // record yields an empty map.
  std::snprintf(name, sizeof name, "%08zu", index + 1);
  const fs::path file = state_dir_ / "env" / name;
  std::map<std::string, std::string> out;
  if (!fs::exists(file)) return out;
  const std::string raw = read_file(file);
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\0') continue;
    const std::string entry = raw.substr(start, i - start);
    const auto eq = entry.find('=');
    // The entry splits at the first '=', so values that contain '=' stay whole.
    out.emplace(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
    start = i + 1;
  }
  return out;
}

// This writes into the same directory as on(). The script is checked first, so its exit status
// overrides the stored exit code and output files.
FakeProgram& FakeProgram::script(std::string_view first_arg, std::string_view shell) {
  const fs::path dir = response_dir(first_arg);
  fs::create_directories(dir);
  write_file(dir / "script", shell);
  return *this;
}

std::vector<std::vector<std::string>> FakeProgram::calls() const {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(state_dir_ / "calls")) files.push_back(entry.path());
  // Names are eight-digit and zero-padded, so a lexical sort gives call order. A call with no
  // arguments has an empty file and yields an empty vector.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::string>> out;
  for (const auto& file : files) {
    const std::string raw = read_file(file);
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Every argument ends in NUL, so empty arguments are kept too.
      if (raw[i] == '\0') {
        args.emplace_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    out.push_back(std::move(args));
  }
  return out;
}

std::vector<std::vector<std::string>> FakeProgram::calls_with(std::string_view first_arg) const {
  auto all = calls();
  // Calls with no arguments are always excluded.
  std::erase_if(all, [&](const auto& args) { return args.empty() || args.front() != first_arg; });
  return all;
}

}  // namespace tovi::test
