/*
 * Shared machinery for recovery actions: admission, commands whose output goes to the log, file
 * removal, and running an action in the background with a single ending. ensure_recovery_available
 * refuses while progress is queued or running or other work is marked; otherwise it returns the
 * admission together with a work token. start_background_action sets the queued record and passes
 * the token to run_background_action, which schedules the action after a short delay. ActionEnd
 * then writes the final record once and releases the token. run_required_command turns a timeout
 * or unsuccessful exit into an error, and run_best_effort_command only logs it.
 */
#include "local_api/recovery/runners.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/clock.hpp"
#include "common/logging.hpp"
#include "common/redaction.hpp"
#include "common/utf8.hpp"
#include "local_api/background.hpp"
#include "provisioner/command_runner.hpp"

namespace tovi::api {

namespace fs = std::filesystem;

namespace {

// Gives the response time to leave the device before services stop.
constexpr std::chrono::milliseconds kActionStartDelay{250};

// A command's output as log events, one per line: a line of interest never
// hides behind an excerpt, and each is redacted on its own. Past the bounds,
// the rest is only counted.
class OutputLog {
 public:
  explicit OutputLog(std::string command) : command_(std::move(command)) {}

  // Splits the text on newlines and applies the bounds line by line; for example "a\r\n\nb" yields
  // the lines "a" and "b", the empty middle line being dropped.
  void add(std::string_view stream, std::string_view text) {
    while (!text.empty()) {
      const auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      // Without a further newline, the rest is the last line and the loop ends after it.
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Blank or whitespace-only lines are neither logged nor counted.
      if (common::trim(line).empty()) continue;
      // Once a line is left out, so is everything after it: the log never skips ahead.
      if (left_out_lines_ == 0 && logged_lines_ < kLoggedOutputLines &&
          logged_bytes_ + line.size() <= kLoggedOutputBytes) {
        ++logged_lines_;
        logged_bytes_ += line.size();
        log::info("tovi_local_api", "recovery command output",
                  {{"command", command_}, {"stream", std::string(stream)},
                   {"line", common::redact_secret_like_text(line)}});
      } else {
        // Left-out lines are counted by number and bytes for the summary in finish().
        ++left_out_lines_;
        left_out_bytes_ += line.size();
      }
    }
  }

  void finish() const {
    // There is no summary when every nonblank line was logged.
    if (left_out_lines_ == 0) return;
    log::info("tovi_local_api", "recovery command output left out",
              {{"command", command_}, {"lines", std::to_string(left_out_lines_)},
               {"bytes", std::to_string(left_out_bytes_)}});
  }

 private:
  std::string command_;
  std::size_t logged_lines_ = 0;
  std::size_t logged_bytes_ = 0;
  std::size_t left_out_lines_ = 0;
  std::size_t left_out_bytes_ = 0;
};

}  // namespace

void to_json(json::Json& j, const RecoveryActionResponse& r) {
  j = json::Json::object();
  j["accepted"] = r.accepted;
  j["message"] = r.message;
}

HttpResponse recovery_action_response(std::uint16_t status, std::string message) {
  // accepted is always true here; refusals go out as error responses instead.
  const RecoveryActionResponse response{.accepted = true, .message = std::move(message)};
  return HttpResponse::json(status, json::to_compact(json::Json(response)));
}

std::expected<RecoveryAdmission, ApiError> ensure_recovery_available(const LocalApiService& service) {
  // The admission is taken before the checks, so the state test and begin_work both happen while
  // it is held.
  auto admission = service.admit();
  if (in_progress(service.current_install_progress().state) || service.work_active()) {
    return std::unexpected(ApiError::conflict(std::string(kRecoveryUnavailable)));
  }
  auto work = service.begin_work(admission);
  // begin_work may still refuse, and that is answered with the same conflict.
  if (!work) return std::unexpected(ApiError::conflict(std::string(kRecoveryUnavailable)));
  return RecoveryAdmission(std::move(admission), std::move(*work));
}

std::string command_display(std::string_view program, const std::vector<std::string>& args) {
  // Arguments are joined with single spaces, without quoting, and the result is used only in
  // messages.
  std::string display(program);
  for (const auto& arg : args) {
    display += ' ';
    display += arg;
  }
  return display;
}

std::expected<provisioner::CommandResult, FactoryResetError> run_recovery_command(
    const LocalApiService& service, const std::string& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> limit_override) {
  const auto cmd = provisioner::CommandSpec::direct("recovery command", program, args);
  const auto limit = limit_override.value_or(service.recovery().recovery_command_limit);
  // Both output streams are captured in full.
  auto result = provisioner::execute_command(cmd, {}, limit, provisioner::OutputCapture::Full);
  // Only a failure to execute is an error here; exit status and timeout are left to callers.
  if (!result) {
    return std::unexpected(
        FactoryResetError{fmt::format("failed to execute {}: {}", cmd.display, result.error().text)});
  }
  // The service's log is where a command's own words belong.
  OutputLog output(cmd.display);
  // Both streams share one OutputLog, so stdout lines come first and use up the bounds before
  // stderr.
  output.add("stdout", result->stdout_text);
  output.add("stderr", result->stderr_text);
  output.finish();
  return std::move(*result);
}

std::expected<void, FactoryResetError> run_required_command(const LocalApiService& service,
                                                            const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::optional<std::chrono::milliseconds> limit_override) {
  // The limit is resolved here as well, so the timeout message names the limit actually used.
  const auto limit = limit_override.value_or(service.recovery().recovery_command_limit);
  auto result = run_recovery_command(service, program, args, limit);
  if (!result) return std::unexpected(std::move(result.error()));
  // A timeout is tested before exit success, so a timed-out command is reported as a timeout
  // rather than by its exit status.
  if (result->timed_out) {
    return std::unexpected(FactoryResetError{fmt::format("command failed: {} (timed out after {})",
                                                         command_display(program, args),
                                                         provisioner::format_time_limit(limit))});
  }
  if (!result->success) {
    return std::unexpected(FactoryResetError{
        fmt::format("command failed: {} ({})", command_display(program, args), result->exit_status_text())});
  }
  return {};
}

void run_best_effort_command(const LocalApiService& service, const std::string& program,
                             const std::vector<std::string>& args,
                             std::optional<std::chrono::milliseconds> limit) {
  if (auto ran = run_required_command(service, program, args, limit); !ran) {
    log::warn("tovi_local_api", "best-effort recovery command failed", {{"error", ran.error().message}});
  }
}

std::expected<void, ApiStorageError> remove_file_if_exists(const fs::path& path) {
  std::error_code ec;
  // A missing file is not an error: remove reports it by returning false, and a no-such-file code
  // is tolerated as well.
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ApiStorageError::io(ec));
  return {};
}

std::expected<void, ApiStorageError> remove_dir_if_exists(const fs::path& path) {
  // remove_all takes links as links: it never descends through one.
  std::error_code ec;
  // A missing directory is likewise ignored; any other error becomes an I/O storage error.
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ApiStorageError::io(ec));
  return {};
}

std::expected<void, FactoryResetError> remove_file_step(const fs::path& path) {
  if (auto removed = remove_file_if_exists(path); !removed) {
    // The storage error is turned into text that names the path.
    return std::unexpected(FactoryResetError{storage_error_for_path(path, removed.error())});
  }
  return {};
}

std::expected<void, FactoryResetError> remove_dir_step(const fs::path& path) {
  if (auto removed = remove_dir_if_exists(path); !removed) {
    return std::unexpected(FactoryResetError{storage_error_for_path(path, removed.error())});
  }
  return {};
}

namespace {

// The end of one action: its failure record, then the release of the work
// mark, once, whichever task gets there.
class ActionEnd {
 public:
  ActionEnd(LocalApiService service, LocalApiService::WorkToken work, std::string failure_message,
            std::string failure_step)
      : service_(std::move(service)),
        work_(std::move(work)),
        failure_message_(std::move(failure_message)),
        failure_step_(std::move(failure_step)) {}

  void finish(const std::expected<InstallProgress, FactoryResetError>& result) {
    // The first finish wins; a later call, such as the catch in run_background_action after
    // perform already reported, is ignored.
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    if (!result) log::warn("tovi_local_api", failure_message_, {{"error", result.error().message}});
    // Under the admission: no request sees the last record while the work is still marked.
    auto admission = service_.admit();
    // On success the action's own record becomes the final one, for example the initial idle
    // record after a factory reset; on failure a Failed record carries the error text and the
    // failure step.
    service_.set_install_progress(result ? *result
                                         : InstallProgress{.state = InstallState::Failed,
                                                           .step = failure_step_,
                                                           .detail = result.error().message,
                                                           .updated_at_unix = common::now_unix_seconds()});
    // The work mark goes only after the final record is set.
    work_.release();
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  LocalApiService service_;
  LocalApiService::WorkToken work_;
  std::string failure_message_;
  std::string failure_step_;
};

}  // namespace

std::string recovery_exception_text(std::exception_ptr e) {
  try {
    // Rethrowing is the way to inspect the stored exception's type.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // The message is redacted before it can reach a progress record or the log.
    return common::redact_secret_like_text(ex.what());
  } catch (...) {
    return "recovery action stopped on an unknown error";
  }
}

std::expected<void, FactoryResetError> run_background_action(const LocalApiService& service,
                                                             LocalApiService::WorkToken work, BackgroundAction action,
                                                             const ActionScheduler& schedule) {
  // The end is shared by the scheduled task and every done callback, and it owns the work token.
  auto end = std::make_shared<ActionEnd>(service, std::move(work), action.failure_message, action.failure_step);
  try {
    // perform runs after the start delay and ends through the callback, possibly much later from a
    // timer.
    schedule(kActionStartDelay, [end, perform = std::move(action.perform)] {
      try {
        perform([end](std::expected<InstallProgress, FactoryResetError> result) { end->finish(result); });
      } catch (...) {
        // An exception thrown by perform before it reports ends the action as a failure.
        end->finish(std::unexpected(FactoryResetError{recovery_exception_text(std::current_exception())}));
      }
    });
  } catch (...) {
    // Never scheduled: the work mark goes with `end`, and the caller reports.
    return std::unexpected(FactoryResetError{recovery_exception_text(std::current_exception())});
  }
  return {};
}

std::expected<void, ApiError> start_background_action(const LocalApiService& service, RecoveryAdmission& admission,
                                                      InstallProgress queued, BackgroundAction action,
                                                      const ActionScheduler& schedule) {
  // These are copied because action is moved into run_background_action below.
  const std::string failure_message = action.failure_message;
  const std::string failure_step = action.failure_step;
  // The queued record is set before scheduling, so it cannot overwrite a final record written by a
  // fast action.
  service.set_install_progress(std::move(queued));
  // take_work moves the work token out of the admission into the action's end.
  auto started = run_background_action(service, admission.take_work(), std::move(action), schedule);
  if (started) return {};
  // Still under the admission: no request sees the queued record with nothing behind it.
  const std::string& text = started.error().message;
  log::warn("tovi_local_api", failure_message, {{"error", text}});
  service.set_install_progress({.state = InstallState::Failed,
                                .step = failure_step,
                                .detail = text,
                                .updated_at_unix = common::now_unix_seconds()});
  // The caller gets an internal error carrying the same text as the failure record.
  return std::unexpected(ApiError::internal(text));
}

}  // namespace tovi::api
