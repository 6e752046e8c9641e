#include "local_api/setup/draft_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/io_error.hpp"
#include "common/json_files.hpp"
#include "common/utf8.hpp"
#include "local_api/setup/draft_json.hpp"

namespace tovi::api {

namespace {

constexpr std::size_t kMaxTextBytes = 64;
constexpr std::size_t kMaxMapValueBytes = 256;

// Both files are replaced through fixed temporary names; two saves at once
// would write into the same temporary file. One save at a time also keeps the
// draft and secrets files from the same request.
std::mutex g_save_mutex;

// Nothing below U+0020 and nothing from U+007F to U+009F.
bool free_of_control_characters(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    const std::size_t len = common::decode_utf8(text, pos, c);
    if (len == 0) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    pos += len;
  }
  return true;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

std::string trimmed(std::string_view s) { return std::string(common::trim(s)); }

// Submitted secrets with a non-blank value, trimmed, over the stored ones.
void merge_submitted(StringMap& into, const StringMap& submitted, const std::set<std::string>* allowed) {
  for (const auto& [name, value] : submitted) {
    if (allowed != nullptr && !allowed->contains(name)) continue;
    std::string v = trimmed(value);
    if (!v.empty()) into.insert_or_assign(name, std::move(v));
  }
}

std::vector<std::string> names_of(const StringMap& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& [name, value] : map) out.push_back(name);
  return out;
}

std::expected<void, ApiError> remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(ApiError::internal(common::errno_text(errno)));
  }
  return {};
}

}  // namespace

std::expected<std::optional<SetupDraftBundle>, ApiStorageError> DraftStore::load_bundle() const {
  auto draft = common::load_json<SetupDraftRecord>(draft_path);
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (!*draft) return std::optional<SetupDraftBundle>{};
  auto secrets = common::load_json<SetupSecretsRecord>(secret_path);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  return SetupDraftBundle{std::move(**draft), secrets->value_or(SetupSecretsRecord{})};
}

std::expected<SetupDraftView, ApiError> DraftStore::save(const SetupDraftRequest& request, std::uint64_t now) const {
  std::lock_guard lock(g_save_mutex);

  auto existing_loaded = common::load_json<SetupSecretsRecord>(secret_path);
  if (!existing_loaded) return std::unexpected(ApiError::from_storage(existing_loaded.error()));
  const SetupSecretsRecord existing = existing_loaded->value_or(SetupSecretsRecord{});

  SetupDraftRecord draft{.version = 1,
                         .updated_at_unix = now,
                         .device_name = request.device_name,
                         .timezone = request.timezone};
  SetupSecretsRecord secrets{.updated_at_unix = now};

  for (const auto& g : request.gateways) {
    draft.gateways.push_back({.id = g.id, .kind = g.kind, .enabled = g.enabled, .settings = g.settings});
    StringMap merged;
    if (auto it = existing.gateways.find(g.id); it != existing.gateways.end()) merged = it->second;
    merge_submitted(merged, g.secrets, nullptr);
    // Ids no longer in the request are simply not carried over.
    if (!merged.empty()) secrets.gateways.insert_or_assign(g.id, std::move(merged));
  }

  if (const auto& p = request.llm_provider) {
    draft.llm_provider = LlmProviderDraftStored{.kind = p->kind, .settings = p->settings};
    const auto kept = kept_provider_secret_names(p->kind, p->settings);
    for (const auto& [name, value] : existing.llm_provider) {
      if (kept.contains(name)) secrets.llm_provider.insert_or_assign(name, value);
    }
    merge_submitted(secrets.llm_provider, p->secrets, &kept);
  }

  if (auto saved = common::save_json(draft_path, draft); !saved) {
    return std::unexpected(ApiError::from_storage(saved.error()));
  }
  if (auto saved = common::save_json(secret_path, secrets); !saved) {
    return std::unexpected(ApiError::from_storage(saved.error()));
  }
  return build_setup_view(draft, secrets);
}

std::expected<void, ApiError> DraftStore::clear() const {
  // Draft first: a secrets file without its draft is ignored, a draft without
  // its secrets would not be.
  if (auto removed = remove_if_present(draft_path); !removed) return removed;
  return remove_if_present(secret_path);
}

bool DraftStore::draft_present() const {
  struct stat st {};
  return ::stat(draft_path.c_str(), &st) == 0;
}

SetupDraftView build_setup_view(const SetupDraftRecord& draft, const SetupSecretsRecord& secrets) {
  SetupDraftView view{.version = draft.version,
                      .updated_at_unix = draft.updated_at_unix,
                      .device_name = draft.device_name,
                      .timezone = draft.timezone};
  for (const auto& g : draft.gateways) {
    GatewayDraftView gv{.id = g.id, .kind = g.kind, .enabled = g.enabled, .settings = g.settings};
    if (auto it = secrets.gateways.find(g.id); it != secrets.gateways.end()) gv.secret_fields = names_of(it->second);
    view.gateways.push_back(std::move(gv));
  }
  if (const auto& p = draft.llm_provider) {
    view.llm_provider = LlmProviderDraftView{
        .kind = p->kind, .settings = p->settings, .secret_fields = names_of(secrets.llm_provider)};
  }
  return view;
}

std::set<std::string> kept_provider_secret_names(LlmProviderKind kind, const StringMap& settings) {
  switch (kind) {
    case LlmProviderKind::OpenAi:
    case LlmProviderKind::AzureOpenAi:
    case LlmProviderKind::Google:
      return {"api_key"};
    case LlmProviderKind::Ollama: {
      const auto it = settings.find("provider");
      if (it != settings.end() && common::trim(it->second) == "ollama-cloud") return {"api_key"};
      return {};
    }
    case LlmProviderKind::OpenAiCompatible:
      return {};
  }
  return {};
}

std::expected<void, ApiError> validate_optional_text(std::string_view name, const std::optional<std::string>& value) {
  if (!value) return {};
  if (value->empty() || value->size() > kMaxTextBytes || !free_of_control_characters(*value)) {
    return std::unexpected(ApiError::bad_request(std::string(name) + " must be 1-64 visible characters"));
  }
  return {};
}

std::expected<void, ApiError> validate_identifier(std::string_view name, std::string_view value) {
  if (value.empty() || value.size() > kMaxTextBytes) {
    return std::unexpected(ApiError::bad_request(std::string(name) + " must be 1-64 characters long"));
  }
  for (char c : value) {
    if (!is_identifier_char(c)) {
      return std::unexpected(ApiError::bad_request(std::string(name) +
                                                   " may contain only ASCII letters, digits, '-', '_' or '.'"));
    }
  }
  return {};
}

std::expected<void, ApiError> validate_string_map(std::string_view name, const StringMap& map) {
  for (const auto& [key, value] : map) {
    if (auto ok = validate_identifier(name, key); !ok) return ok;
    if (value.size() > kMaxMapValueBytes || !free_of_control_characters(value)) {
      return std::unexpected(
          ApiError::bad_request(std::string(name) + " values must be 256 visible characters or fewer"));
    }
  }
  return {};
}

std::expected<void, ApiError> validate_setup_draft_request(const SetupDraftRequest& request) {
  if (auto ok = validate_optional_text("device_name", request.device_name); !ok) return ok;
  if (auto ok = validate_optional_text("timezone", request.timezone); !ok) return ok;
  if (request.gateways.size() > kMaxStagedGateways) {
    return std::unexpected(ApiError::bad_request("no more than 8 gateways can be staged at once"));
  }
  for (const auto& g : request.gateways) {
    if (auto ok = validate_identifier("gateway.id", g.id); !ok) return ok;
    if (auto ok = validate_string_map("gateway.settings", g.settings); !ok) return ok;
    if (auto ok = validate_string_map("gateway.secrets", g.secrets); !ok) return ok;
  }
  if (const auto& p = request.llm_provider) {
    if (auto ok = validate_string_map("llm_provider.settings", p->settings); !ok) return ok;
    if (auto ok = validate_string_map("llm_provider.secrets", p->secrets); !ok) return ok;
  }
  return {};
}

}  // namespace tovi::api
