/*
 * Decides whether a Host header names this device. IP literals and "localhost" pass at once. Other
 * names are normalized and compared with the operator's names, fixed at construction, and with the
 * device's host name. State caches that host name together with a stat stamp of its file. Copies
 * of a HostCheck share one State through the shared_ptr, and its mutex guards the cache when
 * allows runs on several threads at once.
 */
#include "local_api/http/host_check.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "common/json_files.hpp"
#include "common/utf8.hpp"

namespace tovi::api {

namespace {

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_address(int family, std::string_view text) {
  unsigned char bytes[16];
  // inet_pton needs a NUL-terminated string, hence the copy.
  return inet_pton(family, std::string(text).c_str(), bytes) == 1;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What identifies one version of the host-name file; a rename over it or a
// rewrite in place changes at least one of these.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};

  // Nanoseconds are compared too, so two same-size rewrites within one second differ wherever the
  // filesystem records them.
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  // Every failed stat gives the same empty stamp, so a missing file is not re-read on each
  // request.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::optional<std::string> read_host_name(const std::filesystem::path& path) {
  auto text = common::read_optional_file(path);
  if (!text || !*text || !common::is_valid_utf8(**text)) return std::nullopt;
  // Trimmed, then normalized: "Tovi-Box.\n" becomes "tovi-box".
  std::string name = normalize_host_name(common::trim(**text));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::string normalize_host_name(std::string_view name) {
  // Only one trailing dot is removed, and only ASCII letters are lowered.
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> parse_allowed_hosts(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    // Example: " Foo.Lan , ,bar." gives "foo.lan" and "bar"; the blank middle entry is dropped.
    std::string name = normalize_host_name(trim_blanks(text.substr(0, comma)));
    if (!name.empty()) out.push_back(std::move(name));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

struct HostCheck::State {
  std::optional<std::filesystem::path> hostname_path;
  std::vector<std::string> extra_names;

  std::mutex mutex;
  std::optional<FileStamp> seen;
  std::optional<std::string> device_name;

  // The device's current host name; the file is read again only when its stamp changed.
  std::optional<std::string> current_device_name() {
    if (!hostname_path) return std::nullopt;
    // The stat runs outside the lock; the comparison and any re-read run under it.
    const FileStamp now = stamp_of(*hostname_path);
    std::lock_guard lock(mutex);
    // The first call always reads. An empty result is cached as well, until the stamp changes.
    if (!seen || !(*seen == now)) {
      device_name = now.exists ? read_host_name(*hostname_path) : std::nullopt;
      seen = now;
    }
    return device_name;
  }
};

HostCheck::HostCheck() : HostCheck(std::nullopt, {}) {}

HostCheck::HostCheck(std::optional<std::filesystem::path> hostname_path, std::vector<std::string> extra_names)
    : state_(std::make_shared<State>()) {
  state_->hostname_path = std::move(hostname_path);
  // Normalized once here so that allows can compare the names directly.
  for (auto& name : extra_names) state_->extra_names.push_back(normalize_host_name(name));
}

bool HostCheck::allows(std::string_view host) const {
  // "[v6]" or "[v6]:port": only an IPv6 literal goes in brackets.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    // After ']' only nothing or a colon followed by digits is accepted, so "[::1]:80" passes and
    // "[::1]x" does not.
    if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
    return is_address(AF_INET6, host.substr(1, close - 1));
  }
  // Splits at the first colon, so an unbracketed IPv6 address has non-digits after it and is
  // refused.
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  const std::string name = normalize_host_name(host);
  if (name.empty()) return false;
  if (name == "localhost" || is_address(AF_INET, name)) return true;
  if (std::find(state_->extra_names.begin(), state_->extra_names.end(), name) != state_->extra_names.end()) {
    return true;
  }
  const auto device = state_->current_device_name();
  // Both sides are normalized, so "TOVI-BOX.LOCAL." matches a device name "tovi-box".
  return device && (name == *device || name == *device + ".local");
}

}  // namespace tovi::api
