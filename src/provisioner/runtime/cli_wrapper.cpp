/*
 * Builds the bash wrapper that runs the runtime binary with the runtime's home, data and install
 * directories exported, and writes it atomically as an executable file.
 */
#include "provisioner/runtime/cli_wrapper.hpp"

#include <system_error>

#include "provisioner/file_writers.hpp"
#include "provisioner/runtime/runtime.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Ends the quote, adds a double-quoted quote, then reopens it: it's becomes 'it'"'"'s'.
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string render_cli_wrapper(const ProvisionerPaths& paths, const fs::path& binary) {
  auto quoted = [](const fs::path& p) { return shell_single_quote(path_display(p)); };
  std::string text;
  text += "#!/usr/bin/env bash\n";
  text += "set -euo pipefail\n";
  text += "export HOME=" + quoted(paths.runtime_root_dir) + "\n";
  text += "export HERMES_HOME=" + quoted(paths.runtime_data_dir) + "\n";
  text += "export HERMES_INSTALL_DIR=" + quoted(runtime_install_dir(paths)) + "\n";
  // $HOME was set just above, so the runtime's .local/bin is searched before the caller's PATH.
  text += "export PATH=\"$HOME/.local/bin:$PATH\"\n";
  // exec replaces the shell, and "$@" passes every argument through unchanged.
  text += "exec " + quoted(binary) + " \"$@\"\n";
  return text;
}

std::expected<void, ProvisionerError> write_cli_wrapper(const fs::path& cli_bin_path, const ProvisionerPaths& paths,
                                                        const fs::path& binary) {
  if (cli_bin_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(cli_bin_path.parent_path(), ec);
    if (ec) return std::unexpected(ProvisionerError::io(ec));
  }
  // The parent directory is created first, because the atomic write needs it to exist.
  return write_text_file_atomically(cli_bin_path, render_cli_wrapper(paths, binary), kExecutableMode);
}

}  // namespace tovi::provisioner
