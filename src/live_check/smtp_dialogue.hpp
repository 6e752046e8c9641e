#pragma once

// The SMTP check itself, as tovi-live-check runs it: plain sockets with
// OpenSSL on top, the server name sent (SNI) and verified against the default
// trust store. What it does and answers is described with
// provisioner::validate_smtp_gateway, which hands its requests to that program.

#include <expected>
#include <string>

#include "provisioner/validation/smtp_probe.hpp"

namespace tovi::live_check {

std::expected<std::string, std::string> perform_smtp_probe(const provisioner::SmtpProbeRequest& request,
                                                           const provisioner::SmtpLimits& limits = {});

}  // namespace tovi::live_check
