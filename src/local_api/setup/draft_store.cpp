#include "local_api/setup/draft_store.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "common/io_error.hpp"
#include "common/json_files.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "local_api/setup/draft_json.hpp"

namespace tovi::api {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxTextBytes = 64;
constexpr std::size_t kMaxMapValueBytes = 256;

constexpr fs::perms kCommitRecordMode = fs::perms::owner_read | fs::perms::owner_write;

// A reader-writer lock under which a waiting writer goes before new readers:
// with the default one, steady loads could hold a save off indefinitely.
class WriterFirstLock {
 public:
  WriterFirstLock() {
    pthread_rwlockattr_t attr;
    ::pthread_rwlockattr_init(&attr);
    ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    ::pthread_rwlock_init(&lock_, &attr);
    ::pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstLock() { ::pthread_rwlock_destroy(&lock_); }
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;

  void lock() { ::pthread_rwlock_wrlock(&lock_); }
  void unlock() { ::pthread_rwlock_unlock(&lock_); }
  void lock_shared() { ::pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { ::pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Saves and clears hold it alone, loads together. Saves write through fixed
// temporary names and the commit record, so no two may overlap; a load between
// the renames of a save would see its draft beside the previous secrets. One
// lock for the process covers every store on the same files.
WriterFirstLock g_files_lock;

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

std::expected<void, ApiError> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(ApiError::internal(common::errno_text(errno)));
  }
  return {};
}

// Its errors never quote the file: they reach answers that need no setup token.
std::expected<std::optional<SetupSecretsRecord>, common::StorageError> load_secrets(const fs::path& path) {
  return common::load_json<SetupSecretsRecord>(path, json::ErrorDetail::withheld);
}

std::unexpected<ApiError> storage_failure(const common::StorageError& e) {
  return std::unexpected(ApiError::from_storage(e));
}

std::unexpected<ApiError> errno_failure() { return std::unexpected(ApiError::internal(common::errno_text(errno))); }

// Anything but a plain "no such file" counts as there.
bool may_exist(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The files of one store and the steps that change them together.
class DraftFiles {
 public:
  explicit DraftFiles(const DraftStore& store)
      : draft_(store.draft_path),
        secrets_(store.secret_path),
        draft_temp_(common::json_temp_path(draft_)),
        secrets_temp_(common::json_temp_path(secrets_)),
        record_(store.commit_path()) {}

  // Writes both files: temporaries first, then the record, then the renames.
  std::expected<void, ApiError> replace(const std::string& draft_text, const std::string& secrets_text) const {
    for (const fs::path* path : {&draft_, &secrets_}) {
      std::error_code ec;
      if (path->has_parent_path()) fs::create_directories(path->parent_path(), ec);
      if (ec) return storage_failure(common::StorageError::io(ec));
    }
    if (auto ok = write_temporaries(draft_text, secrets_text); !ok) {
      discard_temporaries();
      return ok;
    }
    if (auto ok = write_record(replace_record()); !ok) {
      discard_temporaries();
      return ok;
    }
    if (::rename(draft_temp_.c_str(), draft_.c_str()) != 0) {
      auto failed = errno_failure();
      if (withdraw_record()) discard_temporaries();
      return failed;
    }
    // From here the save has happened: if it cannot be finished now, the
    // record stays and the next recovery finishes it.
    if (::rename(secrets_temp_.c_str(), secrets_.c_str()) != 0) return errno_failure();
    if (auto ok = sync_directories(); !ok) return ok;
    return remove_record();
  }

  // Deletes both files, the draft first.
  std::expected<void, ApiError> remove() const {
    if (!may_exist(draft_)) return remove_if_present(secrets_);  // a lone secrets file tears nothing
    if (auto ok = write_record(remove_record_text()); !ok) return ok;
    if (::unlink(draft_.c_str()) != 0 && errno != ENOENT) {
      auto failed = errno_failure();
      (void)withdraw_record();
      return failed;
    }
    if (auto ok = remove_if_present(secrets_); !ok) return ok;
    if (auto ok = sync_directories(); !ok) return ok;
    return remove_record();
  }

  std::expected<void, ApiError> recover() const {
    auto record = common::read_optional_file(record_);
    if (!record) return storage_failure(record.error());
    if (!*record) {
      // Nothing was committed: any temporary is from a save cut short.
      if (may_exist(draft_temp_) || may_exist(secrets_temp_)) {
        log::info("tovi_local_api", "removing the temporary files of an unfinished setup draft save");
        discard_temporaries();
      }
      return {};
    }
    if (**record == replace_record()) {
      log::info("tovi_local_api", "finishing an interrupted setup draft save");
      for (const auto& [from, to] : {std::pair(&draft_temp_, &draft_), std::pair(&secrets_temp_, &secrets_)}) {
        if (::rename(from->c_str(), to->c_str()) != 0 && errno != ENOENT) return errno_failure();
      }
    } else if (**record == remove_record_text()) {
      log::info("tovi_local_api", "finishing an interrupted removal of the setup draft");
      if (auto ok = remove_if_present(draft_); !ok) return ok;
      if (auto ok = remove_if_present(secrets_); !ok) return ok;
    } else {
      // Torn while it was written: nothing had been renamed yet.
      log::info("tovi_local_api", "discarding an unfinished setup draft save");
      discard_temporaries();
    }
    if (auto ok = sync_directories(); !ok) return ok;
    return remove_record();
  }

 private:
  std::expected<void, ApiError> write_temporaries(const std::string& draft_text,
                                                  const std::string& secrets_text) const {
    if (auto ok = common::write_flushed_file(draft_temp_, draft_text, common::kPrivateFileMode); !ok) {
      return storage_failure(ok.error());
    }
    if (auto ok = common::write_flushed_file(secrets_temp_, secrets_text, common::kPrivateFileMode); !ok) {
      return storage_failure(ok.error());
    }
    // Their names must be on the storage device before a record refers to them.
    return sync_directories();
  }

  std::expected<void, ApiError> write_record(const std::string& text) const {
    auto written = common::write_flushed_file(record_, text, kCommitRecordMode);
    if (written) written = common::sync_parent_directory(record_);
    if (!written) {
      (void)::unlink(record_.c_str());
      return storage_failure(written.error());
    }
    return {};
  }

  // Undoes a record before anything it names was done.
  std::expected<void, ApiError> withdraw_record() const {
    if (::unlink(record_.c_str()) != 0) return errno_failure();
    if (auto synced = common::sync_parent_directory(record_); !synced) return storage_failure(synced.error());
    return {};
  }

  // The removal must be on the storage device before the next save writes new
  // temporaries, or a power cut could pair the old record with them.
  std::expected<void, ApiError> remove_record() const {
    if (::unlink(record_.c_str()) != 0 && errno != ENOENT) return errno_failure();
    if (auto synced = common::sync_parent_directory(record_); !synced) return storage_failure(synced.error());
    return {};
  }

  void discard_temporaries() const {
    (void)::unlink(draft_temp_.c_str());
    (void)::unlink(secrets_temp_.c_str());
  }

  std::expected<void, ApiError> sync_directories() const {
    if (auto synced = common::sync_parent_directory(draft_); !synced) return storage_failure(synced.error());
    if (secrets_.parent_path() != draft_.parent_path()) {
      if (auto synced = common::sync_parent_directory(secrets_); !synced) return storage_failure(synced.error());
    }
    return {};
  }

  // A record is whole when it reads exactly as one of these two.
  std::string replace_record() const {
    json::Json renames = json::Json::array();
    for (const auto& [from, to] : {std::pair(&draft_temp_, &draft_), std::pair(&secrets_temp_, &secrets_)}) {
      renames.push_back({{"from", from->string()}, {"to", to->string()}});
    }
    return json::to_pretty(json::Json{{"replace", std::move(renames)}});
  }

  std::string remove_record_text() const {
    return json::to_pretty(json::Json{{"remove", {draft_.string(), secrets_.string()}}});
  }

  fs::path draft_;
  fs::path secrets_;
  fs::path draft_temp_;
  fs::path secrets_temp_;
  fs::path record_;
};

// A secrets file that cannot be decoded would fail every save; it is kept
// beside the old name for inspection and the user enters the secrets again.
std::expected<void, ApiError> move_aside(const fs::path& secrets, std::uint64_t now) {
  fs::path aside = secrets;
  aside += ".corrupt-" + std::to_string(now);
  if (::rename(secrets.c_str(), aside.c_str()) != 0) return errno_failure();
  if (auto synced = common::sync_parent_directory(secrets); !synced) return storage_failure(synced.error());
  // Only where it went: the decoder's message may quote the file's content.
  log::warn("tovi_local_api", "setup secrets file could not be read; moved aside, secrets must be entered again",
            {{"path", aside.string()}});
  return {};
}

}  // namespace

fs::path DraftStore::commit_path() const {
  fs::path path = draft_path;
  path.replace_extension("commit.json");
  return path;
}

std::expected<void, ApiError> DraftStore::recover() const {
  std::unique_lock lock(g_files_lock);
  return DraftFiles(*this).recover();
}

std::expected<std::optional<SetupDraftBundle>, ApiStorageError> DraftStore::load_bundle() const {
  std::shared_lock lock(g_files_lock);
  auto draft = common::load_json<SetupDraftRecord>(draft_path);
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (!*draft) return std::optional<SetupDraftBundle>{};
  auto secrets = load_secrets(secret_path);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  return SetupDraftBundle{std::move(**draft), secrets->value_or(SetupSecretsRecord{})};
}

std::expected<SetupDraftView, ApiError> DraftStore::save(const SetupDraftRequest& request, std::uint64_t now) const {
  std::unique_lock lock(g_files_lock);
  const DraftFiles files(*this);
  if (auto recovered = files.recover(); !recovered) return std::unexpected(std::move(recovered.error()));

  auto existing_loaded = load_secrets(secret_path);
  if (!existing_loaded) {
    if (existing_loaded.error().kind != common::StorageErrorKind::Json) return storage_failure(existing_loaded.error());
    if (auto moved = move_aside(secret_path, now); !moved) return std::unexpected(std::move(moved.error()));
    existing_loaded = std::optional<SetupSecretsRecord>();
  }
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

  const std::string draft_text = json::to_pretty(json::Json(draft));
  const std::string secrets_text = json::to_pretty(json::Json(secrets));
  if (auto replaced = files.replace(draft_text, secrets_text); !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  return build_setup_view(draft, secrets);
}

std::expected<void, ApiError> DraftStore::clear() const {
  std::unique_lock lock(g_files_lock);
  const DraftFiles files(*this);
  if (auto recovered = files.recover(); !recovered) return recovered;
  return files.remove();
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
