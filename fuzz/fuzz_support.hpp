#pragma once

// What the fuzz targets share: a scratch directory that lives as long as the
// process, a service whose every path lies inside it, and small helpers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "local_api/http/http_types.hpp"
#include "local_api/http/router.hpp"
#include "local_api/service.hpp"

namespace tovi::fuzz {

// Created on first use under /dev/shm when it exists (state writes flush
// files, which is free there) or the system's temporary directory; removed
// at exit.
const std::filesystem::path& scratch_root();

// Replaces the file's contents, creating its directory.
void write_file(const std::filesystem::path& path, std::string_view contents);

inline constexpr std::string_view kSetupToken = "fuzz-token";

// A service with every file and system path under `root`, systemctl replaced
// by /bin/true, the setup token above and a setup interface directory with a
// few files. A provisioning run can never start: the service is marked busy
// for the life of the process, so an install start ends in 409 after its
// body has been read and checked.
api::LocalApiService make_service(const std::filesystem::path& root);

// Stages a draft that is ready to install.
void stage_ready_draft(const api::LocalApiService& service);

// The answer of a handler that may answer from another thread.
api::HttpResponse run_handler(const api::Handler& handler, api::HttpRequest& request);

// A writing request with the headers the service asks for.
api::HttpRequest writing_request(std::string method, std::string path, std::string body);

// Reads the input front to back: one-byte choices, then the rest.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the first NUL (dropped), or everything.
  std::string_view part() {
    const std::size_t end = rest_.find('\0');
    const std::string_view out = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return out;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace tovi::fuzz
