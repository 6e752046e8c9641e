/*
 * Gathers live diagnostics for the units in kTroubleshootingServices by running external commands:
 * systemctl is-active, systemctl is-enabled and a journalctl tail for each unit, all through
 * capture_command_output with the configured time limit. collect_service_diagnostics starts one
 * task per unit, and each of those starts two more for the state queries, so all units are queried
 * side by side and their results are read back in table order. A failed or timed-out command
 * becomes text: the state reads "unknown" with a detail, or the journal gets a note, and these are
 * appended to the unit's restart note.
 */
#include "local_api/troubleshooting/service_health.hpp"

#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/redaction.hpp"
#include "common/utf8.hpp"
#include "local_api/service.hpp"
#include "provisioner/command_runner.hpp"

namespace tovi::api {

using json::Json;

// The restart handler finds units through troubleshooting_service_spec_by_unit, which searches
// this table, so only these units can be restarted from the troubleshooting view.
const std::array<TroubleshootingServiceSpec, 6> kTroubleshootingServices{{
    {"tovi-hermes-ble.service", "BLE onboarding", true,
     "Restarting BLE onboarding re-reads bootstrap state and resumes advertising while the browser stays "
     "on the current LAN path."},
    {"tovi-hermes-local-api.service", "Local setup API", true,
     "Restarting the local setup API uses a delayed reconnect handoff, so this page may briefly lose "
     "contact before diagnostics reconnect."},
    {"tovi-hermes-daemon.service", "Runtime health daemon", true,
     "Restarting the runtime health daemon resumes service, resource, and bootstrap health history "
     "collection."},
    {"tovi-hermes-gateway.service", "Hermes gateway", true,
     "Restarting the managed Hermes gateway reloads the persisted runtime config and reconnects the "
     "configured provider and gateway surfaces."},
    {"nginx.service", "Nginx", true,
     "Restarting Nginx refreshes the browser-facing reverse proxy and any active requests may retry once."},
    {"avahi-daemon.service", "Local discovery", true,
     "Restarting local discovery refreshes the .local advertisement and name resolution may take a "
     "moment to settle."},
}};

namespace {

// Starts `task` on its own thread; when no thread can be had, it runs on the
// caller's thread when its result is asked for, so collection never fails.
template <class F>
std::future<std::invoke_result_t<F&>> start(F task) {
  // std::async with launch::async throws std::system_error when no thread can be started. `task`
  // was copied into that first call, so it is still intact to be moved into the deferred fallback,
  // which runs inside `get()`.
  try {
    return std::async(std::launch::async, task);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(task));
  }
}

// Each line trimmed, empty ones left out, in order.
std::vector<std::string> non_empty_lines(std::string_view text) {
  // Splits on '\n' only. For example, "a\n\nb" gives ["a", "b"]. Text that ends in '\n' leaves the
  // view empty after its last line, which ends the loop.
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = common::trim(text.substr(0, end));
    if (!line.empty()) lines.emplace_back(line);
    // The last line, with no newline after it, has already been handled above.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> first_non_empty_line(std::string_view text) {
  auto lines = non_empty_lines(text);
  if (lines.empty()) return std::nullopt;
  return std::move(lines.front());
}

struct JournalTail {
  std::vector<std::string> lines;
  std::optional<std::string> note;
};

// Asks journalctl for the unit's last six entries. Each line is passed through
// redact_secret_like_text before it is kept. A run that cannot start or times out gives no lines
// and the error as the note. Empty standard output falls back to the first line of standard error
// as the note, and otherwise to a no-logs note.
JournalTail read_journal_tail(const RecoveryConfig& config, std::string_view unit) {
  const std::vector<std::string> args{"--unit", std::string(unit), "--lines", "6", "--no-pager",
                                      "--output", "short-iso"};
  auto captured = capture_command_output(config.journalctl_program, args, config.diagnostic_command_limit);
  if (!captured) return {{}, fmt::format("Recent logs unavailable for {}: {}", unit, captured.error().text)};
  JournalTail tail;
  for (auto& line : non_empty_lines(captured->stdout_text)) {
    tail.lines.push_back(common::redact_secret_like_text(line));
  }
  if (!tail.lines.empty()) return tail;
  if (auto line = first_non_empty_line(captured->stderr_text)) {
    tail.note = fmt::format("Recent logs unavailable for {}: {}", unit, *line);
  } else {
    tail.note = fmt::format("No recent logs available for {}.", unit);
  }
  return tail;
}

}  // namespace

// A linear search over the table; the caller gets a copy of the row.
std::optional<TroubleshootingServiceSpec> troubleshooting_service_spec_by_unit(std::string_view unit) {
  for (const auto& spec : kTroubleshootingServices) {
    if (spec.unit == unit) return spec;
  }
  return std::nullopt;
}

// Only a failure to run and a timeout count as errors. The exit status is not checked, so a
// systemctl query that exits nonzero still returns its printed text.
std::expected<CapturedCommand, CaptureError> capture_command_output(const std::string& program,
                                                                    const std::vector<std::string>& args,
                                                                    std::chrono::milliseconds time_limit) {
  const auto cmd = provisioner::CommandSpec::direct("troubleshooting command", program, args);
  auto result = provisioner::execute_command(cmd, {}, time_limit, provisioner::OutputCapture::Full);
  if (!result) return std::unexpected(CaptureError{result.error().text});
  if (result->timed_out) {
    return std::unexpected(CaptureError{"timed out after " + provisioner::format_time_limit(time_limit)});
  }
  return CapturedCommand{std::string(common::trim(result->stdout_text)),
                         std::string(common::trim(result->stderr_text))};
}

// Only a command that could not run sets `detail`. A state taken from standard error, when
// standard output is empty, comes back with no detail.
ServiceState read_service_state(const std::string& program, std::string_view verb, std::string_view unit,
                                std::chrono::milliseconds time_limit) {
  auto captured = capture_command_output(program, {std::string(verb), std::string(unit)}, time_limit);
  if (!captured) {
    return {"unknown", fmt::format("{} unavailable for {}: {}", verb, unit, captured.error().text)};
  }
  if (auto line = first_non_empty_line(captured->stdout_text)) return {std::move(*line), std::nullopt};
  if (auto line = first_non_empty_line(captured->stderr_text)) return {std::move(*line), std::nullopt};
  return {"unknown", std::nullopt};
}

ServiceDiagnostics collect_single_service_diagnostics(const RecoveryConfig& config,
                                                      const TroubleshootingServiceSpec& spec) {
  const auto limit = config.diagnostic_command_limit;
  // Both lambdas capture config, spec and limit by reference. This works because both `get()`
  // calls below complete before these locals go out of scope. The journal is read on this thread
  // while the two queries run.
  auto active = start([&] { return read_service_state(config.systemctl_program, "is-active", spec.unit, limit); });
  auto enabled = start([&] { return read_service_state(config.systemctl_program, "is-enabled", spec.unit, limit); });
  JournalTail journal = read_journal_tail(config, spec.unit);
  ServiceState active_state = active.get();
  ServiceState enabled_state = enabled.get();

  // Starts from the restart note and appends each present detail after a space. For example,
  // restart note "R." plus journal note "No recent logs available for u." gives "R. No recent logs
  // available for u.". The note is empty, and so null, only when the restart note is empty and no
  // detail is present.
  std::string note(spec.restart_note);
  for (const auto* part : {&active_state.detail, &enabled_state.detail, &journal.note}) {
    if (!*part) continue;
    if (!note.empty()) note += ' ';
    note += **part;
  }

  return ServiceDiagnostics{
      .unit = std::string(spec.unit),
      .label = std::string(spec.label),
      .active_state = std::move(active_state.state),
      .enabled_state = std::move(enabled_state.state),
      .restart_supported = spec.restart_supported,
      .recent_logs = std::move(journal.lines),
      .note = note.empty() ? std::nullopt : std::optional<std::string>(std::move(note)),
  };
}

// Each task captures config by reference and a table row by reference. Both outlive the `get()`
// loop, and the results are read in table order.
std::vector<ServiceDiagnostics> collect_service_diagnostics(const RecoveryConfig& config) {
  std::vector<std::future<ServiceDiagnostics>> rows;
  rows.reserve(kTroubleshootingServices.size());
  for (const auto& spec : kTroubleshootingServices) {
    rows.push_back(start([&config, &spec] { return collect_single_service_diagnostics(config, spec); }));
  }
  std::vector<ServiceDiagnostics> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(row.get());
  return out;
}

// Uses the recovery config held by the service.
std::vector<ServiceDiagnostics> collect_service_diagnostics(const LocalApiService& service) {
  return collect_service_diagnostics(service.recovery());
}

void to_json(Json& j, const ServiceDiagnostics& d) {
  j = Json::object();
  j["unit"] = d.unit;
  j["label"] = d.label;
  j["active_state"] = d.active_state;
  j["enabled_state"] = d.enabled_state;
  j["restart_supported"] = d.restart_supported;
  j["recent_logs"] = d.recent_logs;
  j["note"] = json::or_null(d.note);
}

}  // namespace tovi::api
