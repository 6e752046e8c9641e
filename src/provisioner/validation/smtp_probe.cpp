#include "provisioner/validation/smtp_probe.hpp"

#include <utility>

#include "live_check/protocol.hpp"
#include "provisioner/validation/http_client.hpp"

namespace tovi::provisioner {

namespace {

// Name resolution is outside the dialogue's own deadline; the resolver gives
// up within this (5 s per try, two tries, up to three name servers).
constexpr std::chrono::milliseconds kResolveAllowance{30000};

}  // namespace

std::expected<std::string, SmtpProbeError> validate_smtp_gateway(const SmtpProbeRequest& request,
                                                                 const SmtpLimits& limits) {
  auto output = run_live_check_helper(live_check::encode_request(live_check::SmtpCheck{request, limits}),
                                      limits.overall_timeout + kResolveAllowance + kLiveCheckHelperGrace);
  if (!output) return std::unexpected(SmtpProbeError{std::move(output.error()), true});
  auto answer = live_check::decode_smtp_answer(*output);
  if (!answer) return std::unexpected(SmtpProbeError{std::string(kLiveCheckUnreadableAnswer), true});
  if (!*answer) return std::unexpected(SmtpProbeError{std::move(answer->error())});
  return std::move(**answer);
}

}  // namespace tovi::provisioner
