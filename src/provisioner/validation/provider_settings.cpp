/*
 * Cleans the staged provider's raw settings into the values that validation and runtime
 * configuration both use. URL-like settings lose their trailing slashes and count as unset if
 * nothing is left. Required settings either return a value or an error that names the label and
 * the key. base_url_or_default and required_provider_setting both go through provider_url_value,
 * which builds on setting_value, so a change to the URL rule here reaches every URL setting read
 * through this file.
 */
#include "provisioner/validation/provider_settings.hpp"

#include <fmt/format.h>

namespace tovi::provisioner {

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> provider_url_value(const StringMap& map, std::string_view key) {
  const auto value = setting_value(map, key);
  if (!value) return std::nullopt;
  // The view points into the local `value`, so the result must be copied into a std::string before
  // returning; returning the view would leave it dangling.
  const std::string_view url = without_trailing_slashes(*value);
  // "/" alone names no URL at all.
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

std::string base_url_or_default(const StringMap& settings, std::string_view fallback) {
  return provider_url_value(settings, "base_url").value_or(std::string(fallback));
}

std::expected<std::string, ProvisionerError> required_model_setting(const StringMap& settings,
                                                                    std::string_view first_key,
                                                                    std::string_view second_key,
                                                                    std::string_view label) {
  // The second key is consulted only when setting_value finds nothing for the first, so a blank
  // `model` lets `default` stand in, unlike optional_model in the validation code.
  if (auto value = setting_value(settings, first_key)) return std::move(*value);
  if (auto value = setting_value(settings, second_key)) return std::move(*value);
  return std::unexpected(
      ProvisionerError::message(fmt::format("{} runtime materialization requires a non-empty model setting", label)));
}

std::expected<std::string, ProvisionerError> required_model_setting(const StringMap& settings,
                                                                    std::string_view label) {
  return required_model_setting(settings, "model", "default", label);
}

std::expected<std::string, ProvisionerError> required_provider_setting(const StringMap& settings,
                                                                       std::string_view key,
                                                                       std::string_view label) {
  if (auto value = provider_url_value(settings, key)) return std::move(*value);
  return std::unexpected(ProvisionerError::message(
      fmt::format("{} runtime materialization requires a non-empty {} setting", label, key)));
}

}  // namespace tovi::provisioner
