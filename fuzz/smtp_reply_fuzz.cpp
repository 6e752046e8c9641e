// A mail server's replies as the SMTP probe reads them, from memory. The
// first byte sets how many bytes each read returns (0: as many as asked),
// the second picks tighter limits (0: the defaults); the rest is the stream.
// Every reply read is also taken as an EHLO answer.

#include <algorithm>
#include <string_view>

#include "fuzz_support.hpp"
#include "provisioner/validation/smtp_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi;
  fuzz::InputReader in(data, size);
  const std::size_t chunk = in.byte();
  const std::uint8_t tight = in.byte();
  std::string_view stream = in.rest();

  provisioner::SmtpLimits limits;
  if (tight != 0) {
    limits.max_line_bytes = 4u * tight;
    limits.max_reply_lines = 1u + tight % 16;
  }
  provisioner::SmtpReplyReader reader(
      [&stream, chunk](char* buf, std::size_t len) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min({len, stream.size(), chunk == 0 ? len : chunk});
        std::copy_n(stream.data(), n, buf);
        stream.remove_prefix(n);
        return n;
      },
      limits);
  for (;;) {
    auto reply = reader.read_reply();
    if (!reply) break;
    (void)provisioner::smtp_auth_mechanism(provisioner::smtp_capabilities(*reply));
  }
  return 0;
}
