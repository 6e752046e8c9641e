#pragma once

// The setup draft: what the user entered, kept in two files. The draft file
// holds everything but secret values; the secrets file holds only those. No
// view built here ever carries a secret value.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// A step the draft store takes on the file system.
enum class DraftFileStep { write, link, rename, unlink, sync };

// Asked before each step with the path the step changes (for a rename or link
// the new name, for a sync a file in the directory flushed): a non-zero errno
// value fails the step as the system would, 0 lets it run. Lets tests stand
// in for a failing or full disk.
using DraftFileFaults = std::function<int(DraftFileStep, const std::filesystem::path&)>;

// Where the setup draft and its secrets live, and the operations on them.
//
// The two files change together or not at all. A save writes both new files
// under temporary names, keeps a second name for each old file, writes a commit
// record naming all of them, then renames the new files into place. When that
// cannot be finished, the save renames the record to a rollback record, puts
// the old files back and fails. A save cut short (kill, power cut) is finished
// from a whole commit record, undone from a rollback record, and discarded
// when there is no whole record. Every operation, and every read that finds a
// record, settles it first under the store's lock, so a read never sees one
// save's draft with another's secrets and a failed save never shows later.
struct DraftStore {
  std::filesystem::path draft_path;
  std::filesystem::path secret_path;
  // Tests only: empty in the service.
  DraftFileFaults faults = nullptr;

  // Nothing when there is no draft file (a lone secrets file is ignored).
  std::expected<std::optional<SetupDraftBundle>, ApiStorageError> load_bundle() const;

  // Merges the request's secrets into the stored ones and writes both files,
  // stamped `now`. The request must have passed `validate_setup_draft_request`.
  // Succeeds only with both new files in place; after a failure every read
  // sees the previous pair (or no draft when there was none).
  // A secrets file that cannot be decoded is moved aside to
  // "<secrets file>.corrupt-<now>" ("...-<now>-<n>" when that name is taken)
  // and counts as holding no secrets.
  std::expected<SetupDraftView, ApiError> save(const SetupDraftRequest& request, std::uint64_t now) const;

  // Deletes the draft file, then the secrets file; missing files are fine.
  // Writes nothing, so it works on a full disk. When the draft file cannot be
  // deleted, the secrets file is left alone.
  std::expected<void, ApiError> clear() const;

  // Finishes or undoes a save that was cut short or could not be finished,
  // and removes what is left of one that had not yet committed or of a
  // removal cut short. Run when the service starts.
  std::expected<void, ApiError> recover() const;

  bool draft_present() const;

  // The commit record: the draft file's name with the extension "commit.json".
  std::filesystem::path commit_path() const;
  // The same record once the save is being undone: extension "rollback.json".
  std::filesystem::path rollback_path() const;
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
