/*
 * Reads and rewrites the cloud daemon's environment file and restarts that daemon. A GET parses
 * the file's two cloud lines and masks any stored key. A PUT is decoded and checked for write
 * access and line breaks, then handed to the background waiting lane. There update_env_file
 * rewrites the file under a process-wide mutex and restart_daemon runs systemctl. The answer is
 * sent only after the restart returns, so a 200 means both the write and the restart succeeded.
 * parse_daemon_env and render_daemon_env are the pure text halves shared by the read and write
 * paths.
 */
#include "local_api/device/cloud_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "common/json.hpp"
#include "common/json_files.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "local_api/api_error.hpp"
#include "local_api/background.hpp"
#include "local_api/http/json_body.hpp"
#include "local_api/write_access.hpp"
#include "provisioner/command_runner.hpp"

// Lets decode_json_body build a CloudConfig. Both fields are read through `optional`, so a body
// may leave either key out.
template <>
struct tovi::json::Decoder<tovi::api::CloudConfig> {
  static tovi::api::CloudConfig decode(const Node& n) {
    const auto o = n.object();
    return {.api_base_url = o.optional<std::string>("apiBaseUrl"),
            .access_key = o.optional<std::string>("accessKey")};
  }
};

namespace tovi::api {

namespace {

using json::Json;
namespace fs = std::filesystem;

// Used only when the file does not exist yet (0640). An existing file keeps its own mode and
// owner.
constexpr fs::perms kNewEnvFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

// The file is read, changed and replaced through one temporary name; two
// updates at once must not write into the same temporary file.
std::mutex g_env_file_mutex;

// Lines split at line feeds, each trimmed (which also drops a carriage return).
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Stops as soon as the rest is empty, so a final line feed adds no empty line, while "a\n\nb"
  // still gives "a", "", "b". The views point into `text`, so the caller's text must outlive them.
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(common::trim(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string_view> value_after(std::string_view line, std::string_view key) {
  // The key must be followed directly by '=': "KEY=x" gives "x", "KEY=" gives "", and both "KEY"
  // and "KEY = x" give nothing. The character check also refuses a longer key such as "KEYX=1".
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') return std::nullopt;
  return line.substr(key.size() + 1);
}

// Text of the file, or nothing when it cannot be read as UTF-8 text.
std::optional<std::string> read_env_text(const fs::path& path) {
  auto text = common::read_optional_file(path);
  // A failed read, a missing file and non-UTF-8 content all end here as nothing.
  if (!text || !*text || !common::is_valid_utf8(**text)) return std::nullopt;
  return std::move(**text);
}

std::optional<std::string> shown_access_key(const std::optional<std::string>& stored) {
  // An unset key stays null and an empty key stays "", so both remain distinguishable. Only a
  // non-empty key is replaced by the redacted marker.
  if (!stored || stored->empty()) return stored;
  return std::string(kRedactedAccessKey);
}

Json cloud_json(const CloudConfig& c) {
  Json j = Json::object();
  // Both keys are always present in the object; unset values go out through json::or_null.
  j["apiBaseUrl"] = json::or_null(c.api_base_url);
  j["accessKey"] = json::or_null(c.access_key);
  return j;
}

bool has_line_break(const std::optional<std::string>& value) {
  // The explicit length of 3 keeps the NUL byte, which a plain literal would end at, so NUL is
  // refused along with CR and LF.
  return value && value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// Writes the new file; answers with the value shown for the key from now on.
std::expected<CloudConfig, ApiError> update_env_file(const fs::path& path, CloudConfig submitted) {
  // Held across the read, the render and the replace. This way two updates neither share the
  // ".tmp" name nor both start from the same old text and lose one change.
  std::lock_guard lock(g_env_file_mutex);
  const std::string existing = read_env_text(path).value_or("");
  // The marker sent back keeps whatever key the file holds now. If the file holds none, the key
  // becomes unset, so the marker itself is never written into the file.
  if (submitted.access_key == kRedactedAccessKey) submitted.access_key = parse_daemon_env(existing).access_key;

  // Other services' lines live in this file too: replace it whole, as it was
  // owned, so a crash or a full disk never leaves it cut short.
  struct stat st {};
  // Any stat failure counts as a new file: the default mode applies and no owner is passed.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // Keeps the permission, setuid, setgid and sticky bits, dropping the file-type bits of st_mode.
  const fs::perms mode = exists ? static_cast<fs::perms>(st.st_mode & 07777) : kNewEnvFileMode;
  fs::path temp = path;
  temp += ".tmp";
  const std::string text = render_daemon_env(existing, submitted);
  auto written = exists ? common::replace_file(path, temp, text, mode, common::FileOwner{st.st_uid, st.st_gid})
                        : common::replace_file(path, temp, text, mode);
  // The temporary file is removed so a failed write leaves only the old file behind.
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(ApiError::internal("failed to write daemon env file: " + written.error().text));
  }
  // Echoes the submitted values with the key masked again. For example, "<redacted>" sent while
  // "abc" is stored comes back as "<redacted>".
  return CloudConfig{.api_base_url = std::move(submitted.api_base_url),
                     .access_key = shown_access_key(submitted.access_key)};
}

std::expected<void, ApiError> restart_daemon(const RecoveryConfig& recovery) {
  // Restarts the configured unit through the configured systemctl program, waiting at most
  // recovery_command_limit. A failure to run, a timeout and an unsuccessful exit each give their
  // own internal error.
  const auto restart = provisioner::CommandSpec::direct("systemctl", recovery.systemctl_program,
                                                     {"restart", recovery.daemon_service_unit});
  auto result = provisioner::execute_command(restart, {}, recovery.recovery_command_limit);
  if (!result) {
    return std::unexpected(ApiError::internal("failed to execute systemctl restart: " + result.error().text));
  }
  if (result->timed_out) {
    std::string text = "systemctl restart failed (timed out after ";
    text.append(provisioner::format_time_limit(recovery.recovery_command_limit)).append(")");
    return std::unexpected(ApiError::internal(std::move(text)));
  }
  if (!result->success) {
    return std::unexpected(ApiError::internal("systemctl restart failed (" + result->exit_status_text() + ")"));
  }
  return {};
}

HttpResponse apply_cloud_config(const LocalApiService& service, CloudConfig submitted) {
  const auto& recovery = service.recovery();
  // The file is written before the restart. If the restart then fails, the new values stay in the
  // file and the caller receives the restart error.
  auto shown = update_env_file(recovery.daemon_env_path, std::move(submitted));
  if (!shown) return error_response(shown.error());
  log::info("tovi_local_api", "cloud configuration written, restarting the cloud daemon",
            {{"path", recovery.daemon_env_path.string()}, {"unit", recovery.daemon_service_unit}});
  if (auto restarted = restart_daemon(recovery); !restarted) {
    log::warn("tovi_local_api", "cloud daemon restart failed", {{"error", restarted.error().message}});
    return error_response(restarted.error());
  }
  return HttpResponse::json(200, json::to_compact(cloud_json(*shown)));
}

}  // namespace

CloudConfig parse_daemon_env(std::string_view text) {
  CloudConfig config;
  // Later lines overwrite earlier ones, so the last line of each key wins. "KEY=" yields an empty
  // string, not an unset value.
  for (const auto line : trimmed_lines(text)) {
    if (const auto v = value_after(line, kCloudBaseUrlKey)) config.api_base_url = std::string(*v);
    if (const auto v = value_after(line, kCloudAccessKeyKey)) config.access_key = std::string(*v);
  }
  return config;
}

std::string render_daemon_env(std::string_view existing, const CloudConfig& values) {
  std::string out;
  for (const auto line : trimmed_lines(existing)) {
    // Drops every line of either key, duplicates included. Other lines, blank ones too, are kept
    // trimmed and in order.
    if (value_after(line, kCloudBaseUrlKey) || value_after(line, kCloudAccessKeyKey)) continue;
    out.append(line).push_back('\n');
  }
  // Example: existing "FOO=1\r\nTOVI_CLOUD_API_BASE_URL=old\n" with base URL "X" and no key
  // renders "FOO=1\nTOVI_CLOUD_API_BASE_URL=X\n".
  if (values.api_base_url) out.append(kCloudBaseUrlKey).append("=").append(*values.api_base_url).push_back('\n');
  if (values.access_key) out.append(kCloudAccessKeyKey).append("=").append(*values.access_key).push_back('\n');
  // With no other lines and both values unset, the result is a single line feed rather than an
  // empty file.
  if (out.empty()) out.push_back('\n');
  return out;
}

HttpResponse get_cloud_config(const LocalApiService& service, const HttpRequest&) {
  CloudConfig config;
  // An unreadable, missing or non-UTF-8 file leaves both values unset, so both go out as null.
  if (auto text = read_env_text(service.recovery().daemon_env_path)) config = parse_daemon_env(*text);
  config.access_key = shown_access_key(config.access_key);
  return HttpResponse::json(200, json::to_compact(cloud_json(config)));
}

Handler put_cloud_config(LocalApiService service) {
  return [service = std::move(service)](HttpRequest& request, Responder respond) {
    // The checks run in order: body, then write access, then line breaks, and each refusal is
    // answered at once. Only the rewrite and the restart leave the request thread.
    auto body = decode_json_body<CloudConfig>(request);
    if (!body) return respond(std::move(body.error()));
    if (auto access = require_write_access(service, request); !access) return respond(error_response(access.error()));
    // A line break would add lines of the caller's choosing to another
    // service's environment.
    if (has_line_break(body->api_base_url)) {
      return respond(error_response(ApiError::bad_request("apiBaseUrl must not contain line breaks")));
    }
    if (has_line_break(body->access_key)) {
      return respond(error_response(ApiError::bad_request("accessKey must not contain line breaks")));
    }
    // The restart waits for systemctl: never on a request thread, and never
    // more of them at once than the waiting lane holds, however many arrive.
    background::post_waiting([service, config = std::move(*body), respond]() mutable {
      respond(apply_cloud_config(service, std::move(config)));
    });
  };
}

}  // namespace tovi::api
