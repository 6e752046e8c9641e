#pragma once

// Readers of the staged LLM provider's settings and secrets, shared by the
// provider validation and the managed runtime configuration so both see the
// same values: trimmed, blank counting as unset, URLs without trailing "/".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "provisioner/config.hpp"
#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"

namespace tovi::provisioner {

// `text` without every trailing "/".
std::string_view without_trailing_slashes(std::string_view text);

// The trimmed value of `key` without trailing "/"; nothing when that leaves nothing.
std::optional<std::string> provider_url_value(const StringMap& map, std::string_view key);

// Setting `base_url` as a URL value, or `fallback` when it is unset.
std::string base_url_or_default(const StringMap& settings, std::string_view fallback);

// The first of `first_key`, `second_key` that is set, or
// "{label} runtime materialization requires a non-empty model setting".
std::expected<std::string, ProvisionerError> required_model_setting(const StringMap& settings,
                                                                    std::string_view first_key,
                                                                    std::string_view second_key,
                                                                    std::string_view label);

// `model`, else `default`.
std::expected<std::string, ProvisionerError> required_model_setting(const StringMap& settings,
                                                                    std::string_view label);

// `key` as a URL value, or
// "{label} runtime materialization requires a non-empty {key} setting".
std::expected<std::string, ProvisionerError> required_provider_setting(const StringMap& settings,
                                                                       std::string_view key,
                                                                       std::string_view label);

}  // namespace tovi::provisioner
