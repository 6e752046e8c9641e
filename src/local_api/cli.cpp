/*
 * Turns argv into CliArgs, parses bind addresses, and resolves the startup configuration. A
 * command-line value beats an environment variable, which beats a built-in default. Default file
 * paths are taken relative to the opened appliance root.
 */
#include "local_api/cli.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/data_root.hpp"
#include "common/io_error.hpp"
#include "local_api/http/host_check.hpp"

namespace tovi::api {

CliArgs parse_cli_args(const std::vector<std::string>& args) {
  CliArgs out;
  // Each flag that takes a value maps to a CliArgs member pointer, so one loop assigns all of
  // them.
  const std::pair<const char*, std::optional<std::string> CliArgs::*> kValued[] = {
      {"--bind", &CliArgs::bind},
      {"--state-path", &CliArgs::state_path},
      {"--draft-path", &CliArgs::draft_path},
      {"--secret-path", &CliArgs::secret_path},
      {"--progress-path", &CliArgs::progress_path},
      {"--setup-ui-dir", &CliArgs::setup_ui_dir},
      {"--root", &CliArgs::root},
  };
  // Starts at 1 to skip the program name. Unrecognised arguments are ignored, and a repeated flag
  // keeps its last value.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--version") {
      out.version = true;
      continue;
    }
    for (const auto& [name, field] : kValued) {
      if (arg != name) continue;
      if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like: "--root --version" sets root to
        // "--version".
        out.*field = args[++i];
      } else {
        // A flag given last, with no value after it, clears any earlier value, so the default
        // applies again.
        out.*field = std::nullopt;
      }
      break;
    }
  }
  return out;
}

namespace {

// Accepts plain decimal digits, leading zeros included ("0080" gives 80). The 64-bit accumulator
// is compared with max after every digit, so "65536" fails as a port.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress addr;
  std::string_view host;
  std::string_view port;
  // "[::1]:8080" gives host "::1" and port "8080". A ':' must follow ']' immediately.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    addr.v6 = true;
    // The scope must be a number: "[fe80::1%2]:80" gives scope 2, and an interface name is
    // rejected.
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      const auto scope = parse_decimal(host.substr(pct + 1), 0xFFFFFFFFu);
      if (!scope) return std::nullopt;
      addr.scope_id = *scope;
      host = host.substr(0, pct);
    }
  } else {
    // Splits at the last colon, so an unbracketed "::1:80" becomes host "::1", which fails as
    // IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const std::string host_text(host);
  if (inet_pton(addr.v6 ? AF_INET6 : AF_INET, host_text.c_str(), addr.bytes.data()) != 1) {
    return std::nullopt;
  }
  // Port 0 passes the range check.
  const auto port_value = parse_decimal(port, 65535);
  if (!port_value) return std::nullopt;
  addr.port = static_cast<std::uint16_t>(*port_value);
  return addr;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  if (!v6) return fmt::format("{}:{}", buf, port);
  // A scope of 0 is not printed, so "[fe80::1%0]:80" prints as "[fe80::1]:80".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  return fmt::format("[{}]:{}", buf, port);
}

std::string StartupError::render() const {
  std::string out = "Error: " + message + "\n";
  if (!cause.empty()) out += "\nCaused by:\n    " + cause + "\n";
  return out;
}

std::expected<StartupConfig, StartupError> resolve_startup_config(const CliArgs& args) {
  const std::string bind_text =
      args.bind.value_or(common::unicode_env_var("TOVI_HERMES_LOCAL_API_BIND").value_or(kDefaultBind));
  const auto bind = parse_socket_address(bind_text);
  if (!bind) return std::unexpected(StartupError{"invalid bind address: " + bind_text, "invalid socket address syntax"});

  // The root is opened before the paths are resolved because the defaults are built from it. Paths
  // given explicitly are used as written.
  const std::string root_text = args.root.value_or("/");
  auto root = common::ApplianceRoot::open(root_text);
  if (!root) {
    return std::unexpected(StartupError{"invalid root directory: " + root_text, common::io_error_text(root.error())});
  }

  StartupConfig config;
  config.bind = *bind;
  config.root = *root;
  config.state_path = args.state_path ? std::filesystem::path(*args.state_path) : common::default_state_path(*root);
  config.draft_path = args.draft_path ? std::filesystem::path(*args.draft_path) : root->path(kDefaultDraftPath);
  config.secret_path = args.secret_path ? std::filesystem::path(*args.secret_path) : root->path(kDefaultSecretPath);
  config.progress_path =
      args.progress_path ? std::filesystem::path(*args.progress_path) : root->path(kDefaultProgressPath);
  // The setup token comes only from the environment; no flag sets it.
  config.setup_token = common::unicode_env_var("TOVI_HERMES_SETUP_TOKEN");
  if (args.setup_ui_dir) {
    config.setup_ui_dir = *args.setup_ui_dir;
  } else if (auto dir = common::unicode_env_var("TOVI_HERMES_SETUP_UI_DIR")) {
    config.setup_ui_dir = *dir;
  }
  // allowed_hosts keeps its default unless the variable is present.
  if (auto hosts = common::unicode_env_var("TOVI_HERMES_ALLOWED_HOSTS")) {
    config.allowed_hosts = parse_allowed_hosts(*hosts);
  }
  return config;
}

}  // namespace tovi::api
