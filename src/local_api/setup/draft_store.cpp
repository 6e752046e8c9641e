#include "local_api/setup/draft_store.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <set>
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

// Its errors never quote the file: they reach answers that need no setup token.
std::expected<std::optional<SetupSecretsRecord>, common::StorageError> load_secrets(const fs::path& path) {
  return common::load_json<SetupSecretsRecord>(path, json::ErrorDetail::withheld);
}

std::unexpected<ApiError> storage_failure(const common::StorageError& e) {
  return std::unexpected(ApiError::from_storage(e));
}

std::unexpected<ApiError> errno_failure(int error) {
  return std::unexpected(ApiError::internal(common::errno_text(error)));
}

// Anything but a plain "no such file" counts as there.
bool may_exist(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Commit records of saves that answered 500 and are still to be undone: they
// are undone, never finished, before the next read, also while the record
// cannot be renamed to say so. Guarded by `g_files_lock`.
std::set<fs::path> g_undo_owed;

// What a commit record asks for. Exactly the texts below count as whole.
enum class RecordKind { none, replace, legacy_replace, legacy_remove, torn };

struct Record {
  RecordKind kind = RecordKind::none;
  bool rolling_back = false;     // found under the rollback name
  std::array<bool, 2> had = {};  // whether the draft, the secrets file, existed before the save
};

// The files of one store and the steps that change them together.
class DraftFiles {
 public:
  explicit DraftFiles(const DraftStore& store)
      : entries_{Entry{store.draft_path}, Entry{store.secret_path}},
        record_(store.commit_path()),
        rollback_(store.rollback_path()),
        faults_(store.faults) {}

  // Writes both files: temporaries and backups first, then the record, then
  // the renames. Succeeds only when the new pair is in place; fails only when
  // the old pair is, or will be before anyone reads.
  std::expected<void, ApiError> replace(const std::string& draft_text, const std::string& secrets_text) const {
    for (const Entry& e : entries_) {
      std::error_code ec;
      if (e.target.has_parent_path()) fs::create_directories(e.target.parent_path(), ec);
      if (ec) return storage_failure(common::StorageError::io(ec));
    }
    auto had = prepare(draft_text, secrets_text);
    if (!had) {
      discard_temporaries();
      discard_backups();
      return std::unexpected(std::move(had.error()));
    }
    if (auto ok = write_record(replace_record(*had)); !ok) {
      discard_temporaries();
      discard_backups();
      return ok;
    }
    auto done = roll_forward();
    if (!done) {
      log::warn("tovi_local_api", "setup draft save could not be finished; trying once more",
                {{"error", done.error().message}});
      if (auto again = roll_forward(); again) done = again;
    }
    if (done) {
      // The new pair is in place for good; what is left is tidying.
      if (auto tidied = finish(); !tidied) {
        log::warn("tovi_local_api", "setup draft saved, but its commit record could not be removed yet",
                  {{"error", tidied.error().message}});
      }
      return {};
    }
    g_undo_owed.insert(record_);
    if (auto undone = roll_back(*had); !undone) {
      log::warn("tovi_local_api", "failed setup draft save could not be undone yet; it will be before the next read",
                {{"error", undone.error().message}});
    } else {
      log::warn("tovi_local_api", "setup draft save failed and was undone", {{"error", done.error().message}});
    }
    return done;
  }

  // Deletes both files, the draft first: a reader then sees no draft at once,
  // and a secrets file left alone by a cut is ignored by readers and removed
  // by the next `settle`. Removing only frees space, so no record is written.
  std::expected<void, ApiError> remove() const {
    if (int e = unlink_if_present(draft().target)) return errno_failure(e);
    if (int e = unlink_if_present(secrets().target)) return errno_failure(e);
    return sync_directories();
  }

  // A record on disk, or an undo owed: reads must settle first.
  bool unsettled() const { return may_exist(record_) || may_exist(rollback_) || g_undo_owed.contains(record_); }

  // Brings the files back to one whole pair, or to none.
  std::expected<void, ApiError> settle() const {
    auto record = read_record();
    if (!record) return std::unexpected(std::move(record.error()));
    const fs::path& found = record->rolling_back ? rollback_ : record_;
    switch (record->kind) {
      case RecordKind::none:
        g_undo_owed.erase(record_);
        return remove_leftovers();
      case RecordKind::torn:
        // Torn while it was written: nothing had been renamed yet.
        log::info("tovi_local_api", "discarding an unfinished setup draft save");
        discard_temporaries();
        discard_backups();
        if (auto ok = sync_directories(); !ok) return ok;
        return remove_record(found);
      case RecordKind::legacy_remove:
        log::info("tovi_local_api", "finishing an interrupted removal of the setup draft");
        if (auto ok = remove(); !ok) return ok;
        return remove_record(found);
      case RecordKind::legacy_replace:
        log::info("tovi_local_api", "finishing an interrupted setup draft save");
        if (auto ok = roll_forward(); !ok) return ok;
        return remove_record(found);
      case RecordKind::replace:
        if (record->rolling_back || g_undo_owed.contains(record_)) {
          log::info("tovi_local_api", "undoing a setup draft save that could not be finished");
          return roll_back(record->had);
        }
        log::info("tovi_local_api", "finishing an interrupted setup draft save");
        if (auto ok = roll_forward(); !ok) return ok;
        return finish();
    }
    return {};
  }

  // Whether the files hold one whole pair although `settle` failed: nothing
  // was renamed yet, or everything was and the save stands.
  bool pair_readable() const {
    const bool draft_staged = may_exist(draft().temp);
    const bool secrets_staged = may_exist(secrets().temp);
    if (draft_staged && secrets_staged) return true;
    if (draft_staged || secrets_staged) return false;
    return !may_exist(rollback_) && !g_undo_owed.contains(record_);
  }

  // A secrets file that cannot be decoded would fail every save; it is kept
  // beside the old name for inspection and the user enters the secrets again.
  std::expected<void, ApiError> move_aside(std::uint64_t now) const {
    const fs::path& from = secrets().target;
    std::string base = from.string();
    base += ".corrupt-";
    base += std::to_string(now);
    fs::path aside = base;
    // Two in the same second keep both.
    for (unsigned n = 1; may_exist(aside); ++n) {
      std::string numbered = base;
      numbered += '-';
      numbered += std::to_string(n);
      aside = numbered;
    }
    if (int e = rename(from, aside)) return errno_failure(e);
    if (auto synced = sync(from); !synced) return synced;
    // Only where it went: the decoder's message may quote the file's content.
    log::warn("tovi_local_api", "setup secrets file could not be read; moved aside, secrets must be entered again",
              {{"path", aside.string()}});
    return {};
  }

 private:
  // One of the two files, with its temporary name and the second name that
  // keeps the old file while a save is in flight.
  struct Entry {
    explicit Entry(const fs::path& path)
        : target(path), temp(common::json_temp_path(path)), backup(with_extension(path, "json.prev")) {}
    fs::path target;
    fs::path temp;
    fs::path backup;
  };

  static fs::path with_extension(fs::path path, const char* extension) {
    path.replace_extension(extension);
    return path;
  }

  const Entry& draft() const { return entries_[0]; }
  const Entry& secrets() const { return entries_[1]; }

  int fault(DraftFileStep step, const fs::path& path) const { return faults_ ? faults_(step, path) : 0; }

  int rename(const fs::path& from, const fs::path& to) const {
    if (int e = fault(DraftFileStep::rename, to)) return e;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int link(const fs::path& from, const fs::path& to) const {
    if (int e = fault(DraftFileStep::link, to)) return e;
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int unlink_if_present(const fs::path& path) const {
    int e = fault(DraftFileStep::unlink, path);
    if (e == 0 && ::unlink(path.c_str()) != 0) e = errno;
    return e == ENOENT ? 0 : e;
  }

  std::expected<void, ApiError> write(const fs::path& path, std::string_view text, fs::perms mode) const {
    if (int e = fault(DraftFileStep::write, path)) {
      return storage_failure(common::StorageError::io({e, std::system_category()}));
    }
    if (auto ok = common::write_flushed_file(path, text, mode); !ok) return storage_failure(ok.error());
    return {};
  }

  std::expected<void, ApiError> sync(const fs::path& path) const {
    if (int e = fault(DraftFileStep::sync, path)) return errno_failure(e);
    if (auto ok = common::sync_parent_directory(path); !ok) return storage_failure(ok.error());
    return {};
  }

  // Writes the temporaries and gives each existing file its second name;
  // answers which files existed.
  std::expected<std::array<bool, 2>, ApiError> prepare(const std::string& draft_text,
                                                       const std::string& secrets_text) const {
    if (auto ok = write(draft().temp, draft_text, common::kPrivateFileMode); !ok) return std::unexpected(ok.error());
    if (auto ok = write(secrets().temp, secrets_text, common::kPrivateFileMode); !ok) {
      return std::unexpected(ok.error());
    }
    std::array<bool, 2> had{};
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (int gone = unlink_if_present(e.backup)) return errno_failure(gone);
      struct stat st {};
      if (::lstat(e.target.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno_failure(errno);
        continue;
      }
      if (int linked = link(e.target, e.backup)) return errno_failure(linked);
      had[i] = true;
    }
    // Their names must be on the storage device before a record refers to them.
    if (auto ok = sync_directories(); !ok) return std::unexpected(ok.error());
    return had;
  }

  std::expected<void, ApiError> write_record(const std::string& text) const {
    auto written = write(record_, text, kCommitRecordMode);
    if (written) written = sync(record_);
    if (!written) (void)::unlink(record_.c_str());
    return written;
  }

  // The renames of the record; one already done is skipped.
  std::expected<void, ApiError> roll_forward() const {
    for (const Entry& e : entries_) {
      if (int failed = rename(e.temp, e.target); failed != 0 && failed != ENOENT) return errno_failure(failed);
    }
    return sync_directories();
  }

  // After the renames: the old files' second names go, then the record.
  std::expected<void, ApiError> finish() const {
    for (const Entry& e : entries_) {
      if (int failed = unlink_if_present(e.backup)) return errno_failure(failed);
    }
    return remove_record(record_);
  }

  // Puts the old pair back. The record is renamed first, and that is on the
  // storage device before any file is touched: a record found after a cut
  // under the commit name is finished, which would tear a half-undone pair.
  std::expected<void, ApiError> roll_back(const std::array<bool, 2>& had) const {
    if (!may_exist(rollback_)) {
      if (int e = rename(record_, rollback_)) return errno_failure(e);
    }
    if (auto ok = sync(rollback_); !ok) return ok;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (may_exist(e.temp)) {
        // Never renamed: the old file is still in place. Its second name
        // goes before the temporary, which marks this file as untouched.
        if (int failed = unlink_if_present(e.backup)) return errno_failure(failed);
        if (int failed = unlink_if_present(e.temp)) return errno_failure(failed);
      } else if (!had[i]) {
        if (int failed = unlink_if_present(e.target)) return errno_failure(failed);
      } else if (may_exist(e.backup)) {
        if (int failed = rename(e.backup, e.target)) return errno_failure(failed);
        // A rename between two names of one file leaves both.
        if (int failed = unlink_if_present(e.backup)) return errno_failure(failed);
      }
    }
    if (auto ok = sync_directories(); !ok) return ok;
    if (auto ok = remove_record(rollback_); !ok) return ok;
    g_undo_owed.erase(record_);
    return {};
  }

  // The removal must be on the storage device before the next save writes new
  // temporaries, or a power cut could pair the old record with them.
  std::expected<void, ApiError> remove_record(const fs::path& path) const {
    if (int e = unlink_if_present(path)) return errno_failure(e);
    return sync(path);
  }

  // With no record, temporaries and second names are left from a save that
  // never committed, and a secrets file without a draft from a removal cut
  // short: those secrets must not come back in the next save.
  std::expected<void, ApiError> remove_leftovers() const {
    bool removed = false;
    for (const Entry& e : entries_) {
      for (const fs::path* path : {&e.temp, &e.backup}) {
        if (may_exist(*path)) {
          removed = true;
          if (int failed = unlink_if_present(*path)) return errno_failure(failed);
        }
      }
    }
    if (removed) log::info("tovi_local_api", "removed the leftovers of an unfinished setup draft save");
    struct stat st {};
    if (!may_exist(draft().target) && ::lstat(secrets().target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      log::info("tovi_local_api", "removing the secrets file of an interrupted removal of the setup draft");
      if (int failed = unlink_if_present(secrets().target)) return errno_failure(failed);
      removed = true;
    }
    if (removed) return sync_directories();
    return {};
  }

  void discard_temporaries() const {
    for (const Entry& e : entries_) (void)unlink_if_present(e.temp);
  }

  void discard_backups() const {
    for (const Entry& e : entries_) (void)unlink_if_present(e.backup);
  }

  std::expected<void, ApiError> sync_directories() const {
    if (auto synced = sync(draft().target); !synced) return synced;
    if (secrets().target.parent_path() != draft().target.parent_path()) return sync(secrets().target);
    return {};
  }

  std::expected<Record, ApiError> read_record() const {
    bool rolling_back = true;
    auto text = common::read_optional_file(rollback_);
    if (text && !*text) {
      rolling_back = false;
      text = common::read_optional_file(record_);
    }
    if (!text) return storage_failure(text.error());
    if (!*text) return Record{};
    Record record{.kind = RecordKind::torn, .rolling_back = rolling_back};
    for (const std::array<bool, 2> had : {std::array{true, true}, std::array{true, false}, std::array{false, true},
                                          std::array{false, false}}) {
      if (**text == replace_record(had)) {
        record.kind = RecordKind::replace;
        record.had = had;
        return record;
      }
    }
    if (**text == legacy_replace_record()) record.kind = RecordKind::legacy_replace;
    if (**text == legacy_remove_record()) record.kind = RecordKind::legacy_remove;
    return record;
  }

  std::string replace_record(const std::array<bool, 2>& had) const {
    json::Json renames = json::Json::array();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      renames.push_back({{"from", e.temp.string()},
                         {"to", e.target.string()},
                         {"backup", had[i] ? json::Json(e.backup.string()) : json::Json(nullptr)}});
    }
    return json::to_pretty(json::Json{{"replace", std::move(renames)}});
  }

  // Written by earlier versions, which kept no second names; still finished.
  std::string legacy_replace_record() const {
    json::Json renames = json::Json::array();
    for (const Entry& e : entries_) renames.push_back({{"from", e.temp.string()}, {"to", e.target.string()}});
    return json::to_pretty(json::Json{{"replace", std::move(renames)}});
  }

  std::string legacy_remove_record() const {
    return json::to_pretty(json::Json{{"remove", {draft().target.string(), secrets().target.string()}}});
  }

  std::array<Entry, 2> entries_;
  fs::path record_;
  fs::path rollback_;
  const DraftFileFaults& faults_;
};

}  // namespace

fs::path DraftStore::commit_path() const {
  fs::path path = draft_path;
  path.replace_extension("commit.json");
  return path;
}

fs::path DraftStore::rollback_path() const {
  fs::path path = draft_path;
  path.replace_extension("rollback.json");
  return path;
}

std::expected<void, ApiError> DraftStore::recover() const {
  std::unique_lock lock(g_files_lock);
  return DraftFiles(*this).settle();
}

std::expected<std::optional<SetupDraftBundle>, ApiStorageError> DraftStore::load_bundle() const {
  const DraftFiles files(*this);
  const auto read = [&]() -> std::expected<std::optional<SetupDraftBundle>, ApiStorageError> {
    auto draft = common::load_json<SetupDraftRecord>(draft_path);
    if (!draft) return std::unexpected(std::move(draft.error()));
    if (!*draft) return std::optional<SetupDraftBundle>{};
    auto secrets = load_secrets(secret_path);
    if (!secrets) return std::unexpected(std::move(secrets.error()));
    return SetupDraftBundle{std::move(**draft), secrets->value_or(SetupSecretsRecord{})};
  };
  {
    std::shared_lock lock(g_files_lock);
    if (!files.unsettled()) return read();
  }
  std::unique_lock lock(g_files_lock);
  if (auto settled = files.settle(); !settled && !files.pair_readable()) {
    return std::unexpected(common::StorageError{common::StorageErrorKind::Io, std::move(settled.error().message)});
  }
  return read();
}

std::expected<SetupDraftView, ApiError> DraftStore::save(const SetupDraftRequest& request, std::uint64_t now) const {
  std::unique_lock lock(g_files_lock);
  const DraftFiles files(*this);
  if (auto settled = files.settle(); !settled) return std::unexpected(std::move(settled.error()));

  auto existing_loaded = load_secrets(secret_path);
  if (!existing_loaded) {
    if (existing_loaded.error().kind != common::StorageErrorKind::Json) return storage_failure(existing_loaded.error());
    if (auto moved = files.move_aside(now); !moved) return std::unexpected(std::move(moved.error()));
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
  if (auto settled = files.settle(); !settled) return settled;
  return files.remove();
}

bool DraftStore::draft_present() const {
  const DraftFiles files(*this);
  const auto present = [&] {
    struct stat st {};
    return ::stat(draft_path.c_str(), &st) == 0;
  };
  {
    std::shared_lock lock(g_files_lock);
    if (!files.unsettled()) return present();
  }
  std::unique_lock lock(g_files_lock);
  (void)files.settle();
  return present();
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
