#pragma once

// The input fingerprint: which draft a checkpoint set and the phase-3 files
// belong to. Equal drafts give equal values on every device, so the hash and
// its framing are fixed: SipHash-1-3 under an all-zero key of the JSON text's
// length (8 bytes, little-endian) followed by the text.

#include <cstdint>
#include <expected>
#include <string_view>

#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"

namespace tovi::provisioner {

std::expected<std::uint64_t, ProvisionerError> fingerprint_of_json_text(std::string_view json_text);

std::expected<std::uint64_t, ProvisionerError> input_fingerprint(const ProvisioningInput& input);

}  // namespace tovi::provisioner
