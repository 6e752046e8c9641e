#pragma once

// What the recovery actions are built from: the check that keeps them away
// from a provisioning run or another action, the two ways of running a
// system command, removals that take a missing path as done, and the frame
// in which an action runs in the background after its request was answered.

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "local_api/api_error.hpp"
#include "local_api/background.hpp"
#include "local_api/service.hpp"
#include "provisioner/command_runner.hpp"

namespace tovi::api {

// The error of every recovery step: one message, shown as it is.
struct FactoryResetError {
  std::string message;
};

// The success answer of the recovery endpoints.
struct RecoveryActionResponse {
  bool accepted = true;
  std::string message;
};

void to_json(json::Json& j, const RecoveryActionResponse& r);
HttpResponse recovery_action_response(std::uint16_t status, std::string message);

inline constexpr std::string_view kRecoveryUnavailable =
    "recovery actions are unavailable while local setup orchestration is running";

// Admits one action that changes the system. Holds the admission shared with
// install start from the progress check until the action's first record is
// written, and marks the work active until the action ends, so two
// simultaneous requests (or a request during a run) cannot both proceed.
class RecoveryAdmission {
 public:
  // The work mark; hand it to the background action, or drop it when the
  // action runs inside its request.
  LocalApiService::WorkToken take_work() { return std::move(work_); }
  // Lets the next request be admitted (after the action's first record).
  void release() { lock_.unlock(); }

 private:
  friend std::expected<RecoveryAdmission, ApiError> ensure_recovery_available(const LocalApiService&);
  RecoveryAdmission(std::unique_lock<std::mutex> lock, LocalApiService::WorkToken work)
      : lock_(std::move(lock)), work_(std::move(work)) {}

  std::unique_lock<std::mutex> lock_;
  LocalApiService::WorkToken work_;
};

// 409 with kRecoveryUnavailable while a run or an action is queued or running.
std::expected<RecoveryAdmission, ApiError> ensure_recovery_available(const LocalApiService& service);

// "program arg1 arg2": the form command errors show.
std::string command_display(std::string_view program, const std::vector<std::string>& args);

// How much of one command's output reaches the log: its lines up to these
// bounds, then one line saying how much was left out.
inline constexpr std::size_t kLoggedOutputLines = 200;
inline constexpr std::size_t kLoggedOutputBytes = 64 * 1024;

// Runs the command to its end, within `limit` or else the configured time
// limit, and logs its output line by line (redacted, bounded as above). Only
// a command that cannot start is an error ("failed to execute {display}:
// {error}"); how it ended is the caller's to judge.
std::expected<provisioner::CommandResult, FactoryResetError> run_recovery_command(
    const LocalApiService& service, const std::string& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Runs the command to its end, within the configured time limit (the process
// group is killed when it runs out). Its output goes to the service's log.
// "failed to execute {display}: {error}" when it cannot start, "command failed:
// {display} ({status})" when it does not exit with 0, "command failed: {display}
// (timed out after 120 s)" when it runs out of time.
// `limit` replaces the configured time limit.
std::expected<void, FactoryResetError> run_required_command(
    const LocalApiService& service, const std::string& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// As above, but a failure is only logged ("best-effort recovery command failed").
void run_best_effort_command(const LocalApiService& service, const std::string& program,
                             const std::vector<std::string>& args,
                             std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Removed, or not there to begin with; otherwise the system's error. A tree is
// removed without following symbolic links: a link goes, its target stays.
std::expected<void, ApiStorageError> remove_file_if_exists(const std::filesystem::path& path);
std::expected<void, ApiStorageError> remove_dir_if_exists(const std::filesystem::path& path);

// remove_*_if_exists as a step: "failed to update {path}: {error}".
std::expected<void, FactoryResetError> remove_file_step(const std::filesystem::path& path);
std::expected<void, FactoryResetError> remove_dir_step(const std::filesystem::path& path);

// How an action reports its end, exactly once: its final record, or why it
// failed. The frame writes the record and ends the work in one step, so a
// client that sees the record can start the next action at once.
using ActionDone = std::function<void(std::expected<InstallProgress, FactoryResetError>)>;

struct BackgroundAction {
  // "runtime cleanup failed" / "factory reset failed": the warning on failure.
  std::string failure_message;
  // "runtime-cleanup-failed" / "factory-reset-failed": the failed record's step.
  std::string failure_step;
  // The work. It may hand `done` on to later tasks (a wait is a chain of
  // timers, not a sleeping thread).
  std::function<void(ActionDone done)> perform;
};

// How a task is put on a timer; background::post_after but in tests.
using ActionScheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

// After 250 ms (a timer, no thread waits), runs the action on the background
// workers. A failure, or an exception, is logged and ends in a "failed"
// record with the action's step and the error text. The last record and the
// release of the work mark happen together, under the admission.
// When the action cannot be put on its timer, nothing runs, the work mark is
// released and the error says why.
std::expected<void, FactoryResetError> run_background_action(const LocalApiService& service,
                                                             LocalApiService::WorkToken work, BackgroundAction action,
                                                             const ActionScheduler& schedule = background::post_after);

// The request's half of a background action: writes its queued record, then
// starts it. When it cannot be started, the queued record gives way to a
// "failed" one with the action's failure step and the error text (nothing is
// left "queued" with no work behind it), and the error is a 500 with that
// text. Call with the admission held; it stays held.
std::expected<void, ApiError> start_background_action(const LocalApiService& service, RecoveryAdmission& admission,
                                                      InstallProgress queued, BackgroundAction action,
                                                      const ActionScheduler& schedule = background::post_after);

// The text of a caught exception, redacted, for a failure record.
std::string recovery_exception_text(std::exception_ptr e);

}  // namespace tovi::api
