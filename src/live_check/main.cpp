// tovi-live-check: runs one live check for the setup service (an HTTP GET or
// an SMTP login) and exits. The service starts it per check, so that libcurl,
// OpenSSL and their libraries never sit in the service's memory, and so that
// what a remote server sends is parsed in a process that lives for one check.
//
// Reads one JSON request on standard input and writes one JSON answer on
// standard output (see protocol.hpp); exits 0 with an answer, whatever the
// check's outcome, and 2 when the request cannot be read. Standard error gets
// at most a fixed line: the request holds secrets and is never quoted.

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/fd_io.hpp"
#include "live_check/http_fetch.hpp"
#include "live_check/protocol.hpp"
#include "live_check/smtp_dialogue.hpp"

namespace {

using namespace tovi::live_check;
using tovi::common::write_all;

// A request is a URL, a few headers and secrets; anything far larger is not one.
constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
constexpr int kUnreadableRequest = 2;
constexpr int kAnswerNotWritten = 3;

bool read_request(std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (out.size() + static_cast<std::size_t>(n) > kMaxRequestBytes) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string run(const Request& request) {
  return std::visit(
      [](const auto& check) {
        if constexpr (std::is_same_v<std::decay_t<decltype(check)>, HttpCheck>) {
          return encode_answer(perform_http_get(check.request, check.options));
        } else {
          return encode_answer(perform_smtp_probe(check.request, check.limits));
        }
      },
      request);
}

}  // namespace

int main() {
  std::string text;
  const auto request = read_request(text) ? decode_request(text) : std::nullopt;
  if (!request) {
    write_all(STDERR_FILENO, "tovi-live-check: unreadable request on standard input\n");
    return kUnreadableRequest;
  }
  return write_all(STDOUT_FILENO, run(*request)) ? 0 : kAnswerNotWritten;
}
