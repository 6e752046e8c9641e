#pragma once

// The setup draft: what the user entered, kept in two files. The draft file
// holds everything but secret values; the secrets file holds only those. No
// view built here ever carries a secret value.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "local_api/api_error.hpp"
#include "local_api/setup/options.hpp"

namespace tovi::api {

// Ordered by key in byte order, which is how they are written and listed.
using StringMap = std::map<std::string, std::string>;

inline constexpr std::size_t kMaxStagedGateways = 8;

struct GatewayDraftRequest {
  std::string id;
  GatewayKind kind = GatewayKind::Telegram;
  bool enabled = false;
  StringMap settings = {};
  StringMap secrets = {};
};

struct LlmProviderDraftRequest {
  LlmProviderKind kind = LlmProviderKind::Ollama;
  StringMap settings = {};
  StringMap secrets = {};
};

struct SetupDraftRequest {
  std::optional<std::string> device_name = std::nullopt;
  std::optional<std::string> timezone = std::nullopt;
  std::vector<GatewayDraftRequest> gateways = {};
  std::optional<LlmProviderDraftRequest> llm_provider = std::nullopt;
};

struct GatewayDraftStored {
  std::string id;
  GatewayKind kind = GatewayKind::Telegram;
  bool enabled = false;
  StringMap settings = {};
};

struct LlmProviderDraftStored {
  LlmProviderKind kind = LlmProviderKind::Ollama;
  StringMap settings = {};
};

struct SetupDraftRecord {
  std::uint16_t version = 1;
  std::uint64_t updated_at_unix = 0;
  std::optional<std::string> device_name = std::nullopt;
  std::optional<std::string> timezone = std::nullopt;
  std::vector<GatewayDraftStored> gateways = {};
  std::optional<LlmProviderDraftStored> llm_provider = std::nullopt;
};

struct SetupSecretsRecord {
  std::uint64_t updated_at_unix = 0;
  std::map<std::string, StringMap> gateways = {};  // by gateway id
  StringMap llm_provider = {};
};

struct SetupDraftBundle {
  SetupDraftRecord draft;
  SetupSecretsRecord secrets;
};

struct GatewayDraftView {
  std::string id;
  GatewayKind kind = GatewayKind::Telegram;
  bool enabled = false;
  StringMap settings = {};
  std::vector<std::string> secret_fields = {};
};

struct LlmProviderDraftView {
  LlmProviderKind kind = LlmProviderKind::Ollama;
  StringMap settings = {};
  std::vector<std::string> secret_fields = {};
};

struct SetupDraftView {
  std::uint16_t version = 1;
  std::uint64_t updated_at_unix = 0;
  std::optional<std::string> device_name = std::nullopt;
  std::optional<std::string> timezone = std::nullopt;
  std::vector<GatewayDraftView> gateways = {};
  std::optional<LlmProviderDraftView> llm_provider = std::nullopt;
};

// Where the setup draft and its secrets live, and the operations on them.
//
// The two files change together or not at all: a save or a clear first writes
// a commit record beside the draft file naming what it will do, then does it,
// then removes the record. A save or clear cut short (kill, power cut) is
// finished from a whole record, or undone when there is none, by `recover`.
// Reads never see one save's draft with another's secrets.
struct DraftStore {
  std::filesystem::path draft_path;
  std::filesystem::path secret_path;

  // Nothing when there is no draft file (a lone secrets file is ignored).
  std::expected<std::optional<SetupDraftBundle>, ApiStorageError> load_bundle() const;

  // Merges the request's secrets into the stored ones and writes both files,
  // stamped `now`. The request must have passed `validate_setup_draft_request`.
  // A secrets file that cannot be decoded is moved aside to
  // "<secrets file>.corrupt-<now>" and counts as holding no secrets.
  std::expected<SetupDraftView, ApiError> save(const SetupDraftRequest& request, std::uint64_t now) const;

  // Deletes the draft file and the secrets file; missing files are fine. When
  // the draft file cannot be deleted, the secrets file is left alone.
  std::expected<void, ApiError> clear() const;

  // Finishes a save or clear that was cut short, or removes what is left of
  // one that had not yet committed. Run when the service starts.
  std::expected<void, ApiError> recover() const;

  bool draft_present() const;

  // The commit record: the draft file's name with the extension "commit.json".
  std::filesystem::path commit_path() const;
};

SetupDraftView build_setup_view(const SetupDraftRecord& draft, const SetupSecretsRecord& secrets);

// The provider secrets worth keeping: "api_key" for the kinds that use one.
std::set<std::string> kept_provider_secret_names(LlmProviderKind kind, const StringMap& settings);

// Format checks applied on save; each failure is a 400 naming `name`.
std::expected<void, ApiError> validate_optional_text(std::string_view name, const std::optional<std::string>& value);
std::expected<void, ApiError> validate_identifier(std::string_view name, std::string_view value);
std::expected<void, ApiError> validate_string_map(std::string_view name, const StringMap& map);
std::expected<void, ApiError> validate_setup_draft_request(const SetupDraftRequest& request);

}  // namespace tovi::api
