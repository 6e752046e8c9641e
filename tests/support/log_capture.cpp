/*
 * Swaps spdlog's default logger for one that writes bare messages (pattern %v) at every level into
 * an in-memory stream, and restores the earlier logger on destruction. Only output sent through
 * the default logger is captured. Nested captures restore properly only when destroyed in reverse
 * order, since each puts back the logger it saw.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace tovi::test {

struct LogCapture::Impl {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> previous;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  impl_->previous = spdlog::default_logger();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(impl_->out, /*force_flush=*/true);
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_level(spdlog::level::trace);
  logger->set_pattern("%v");
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(impl_->previous); }

std::string LogCapture::text() const {
  spdlog::default_logger()->flush();
  return impl_->out.str();
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tovi::test
