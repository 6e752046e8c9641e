/*
 * Marks setup done in two places: the device state file first, then a marker file holding
 * "complete". The state is saved before the marker is written, so a failed marker write leaves the
 * state saying complete without the marker.
 */
#include "local_api/device/setup_complete.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/bootstrap_state.hpp"
#include "common/io_error.hpp"

namespace tovi::api {

std::expected<void, ApiError> persist_setup_complete(const LocalApiService& service) {
  auto loaded = common::load_state(service.state_path());
  if (!loaded) return std::unexpected(ApiError::from_device(loaded.error()));
  if (!*loaded) {
    return std::unexpected(ApiError::internal("cannot mark setup complete before bootstrap state exists"));
  }
  common::BootstrapState state = std::move(**loaded);
  state.setup_complete = true;
  // Moves the state's update time forward, which device_status compares against the draft's time.
  common::touch(state);
  if (auto saved = common::save_state(service.state_path(), state); !saved) {
    return std::unexpected(ApiError::from_device(saved.error()));
  }

  const auto& marker = service.recovery().bootstrap_complete_path;
  std::error_code ec;
  if (marker.has_parent_path()) {
    std::filesystem::create_directories(marker.parent_path(), ec);
    if (ec) return std::unexpected(ApiError::internal(common::io_error_text(ec)));
  }
  // Parent directories are created first if needed. Each call truncates and rewrites the marker;
  // mode 0666 is narrowed by the umask.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ApiError::internal(common::errno_text(errno)));
  constexpr std::string_view kContent = "complete";
  const ssize_t written = ::write(fd, kContent.data(), kContent.size());
  // errno is saved before close, which may change it.
  const int write_errno = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(kContent.size())) {
    // A short write sets no errno, so it is reported as EIO.
    return std::unexpected(ApiError::internal(common::errno_text(written < 0 ? write_errno : EIO)));
  }
  return {};
}

}  // namespace tovi::api
