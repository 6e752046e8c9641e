#pragma once

// The fixed choice of messaging gateways and LLM providers, and what each kind
// needs before it can be installed.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "local_api/http/http_types.hpp"

namespace tovi::json {
template <class E>
struct EnumNames;
}  // namespace tovi::json

namespace tovi::api {

class LocalApiService;

enum class GatewayKind { Telegram, Discord, Email, Webhook };
enum class LlmProviderKind { Ollama, OpenAi, AzureOpenAi, Google, OpenAiCompatible };

}  // namespace tovi::api

template <>
struct tovi::json::EnumNames<tovi::api::GatewayKind> {
  static constexpr std::array<std::string_view, 4> names{"telegram", "discord", "email", "webhook"};
};

template <>
struct tovi::json::EnumNames<tovi::api::LlmProviderKind> {
  static constexpr std::array<std::string_view, 5> names{"ollama", "open-ai", "azure-open-ai", "google",
                                                         "open-ai-compatible"};
};

namespace tovi::api {

constexpr std::string_view kind_name(GatewayKind kind) {
  return json::EnumNames<GatewayKind>::names[static_cast<std::size_t>(kind)];
}
constexpr std::string_view kind_name(LlmProviderKind kind) {
  return json::EnumNames<LlmProviderKind>::names[static_cast<std::size_t>(kind)];
}

template <class Kind>
struct CatalogueOption {
  Kind kind;
  std::string_view label;
  std::string_view description;
};

using GatewayOption = CatalogueOption<GatewayKind>;
using LlmProviderOption = CatalogueOption<LlmProviderKind>;

// Catalogue order is display order.
std::span<const GatewayOption> gateway_options();
std::span<const LlmProviderOption> llm_provider_options();

// The settings and secrets a kind cannot run without. Email additionally
// needs a sender address and Ollama a model; readiness checks those itself.
struct RequiredFields {
  std::span<const std::string_view> settings;
  std::span<const std::string_view> secrets;
};
RequiredFields required_fields(GatewayKind kind);
RequiredFields required_fields(LlmProviderKind kind);

HttpResponse get_gateway_options(const LocalApiService& service, const HttpRequest& request);
HttpResponse get_llm_provider_options(const LocalApiService& service, const HttpRequest& request);

}  // namespace tovi::api
