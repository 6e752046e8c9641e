// The draft and secrets files as a pair: reads during saves, saves or removals
// cut short by a crash and settled before anyone reads, and saves and removals
// on a failing or full disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "local_api/service.hpp"
#include "local_api/setup/draft_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::api;
using tovi::json::Json;
using tovi::test::read_file;
using tovi::test::TempDir;
using tovi::test::write_file;
namespace fs = std::filesystem;

// One enabled Telegram gateway whose only secret is bot_token; an empty token stands for "keep
// what is stored", as the recovery test's final save relies on.
SetupDraftRequest request_with_token(const std::string& token) {
  SetupDraftRequest request;
  request.gateways.push_back({.id = "tg", .kind = GatewayKind::Telegram, .enabled = true,
                              .settings = {{"chat_id", "1"}}, .secrets = {{"bot_token", token}}});
  return request;
}

// Two readers load in a loop while four writers each save ten times; a read that fails or pairs a
// draft and secrets of different stamps counts against the store.
TEST(DraftStore, ReadsSeeTheDraftAndSecretsOfOneSave) {
  TempDir dir;
  const DraftStore store{dir / "setup" / "staged-config.json", dir / "setup" / "staged-secrets.json"};
  ASSERT_TRUE(store.save(request_with_token("t"), 1));

  // Every save stamps both files with its own time, so a pair from two saves shows.
  std::atomic<std::uint64_t> next_stamp{2};
  // Readers stop only after every writer has joined, so they also run during the last saves.
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::atomic<int> mixed{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        auto bundle = store.load_bundle();
        ++reads;
        // An error and an absent pair both count as failed, since a pair was stored before any
        // reader started.
        if (!bundle || !*bundle) {
          ++failed;
        } else if ((*bundle)->draft.updated_at_unix != (*bundle)->secrets.updated_at_unix) {
          ++mixed;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  // next_stamp++ hands each of the 40 saves its own stamp, 2 through 41, so any mixed pair shows
  // up as two different stamps.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(store.save(request_with_token("t"), next_stamp++));
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

// Files as a save or removal leaves them when it is cut short at some step.
struct CrashLayout {
  std::string name;
  std::function<void(const DraftStore&)> lay_out;
  bool new_pair;       // the save went through (or else the old pair stays)
  bool files_removed;  // the removal went through
};

// The commit records earlier versions wrote, still settled: exactly these
// texts count as whole.
std::string replace_record(const DraftStore& store) {
  // Built as {"replace":[{"from":draft.tmp,"to":draft},{"from":secrets.tmp,"to":secrets}]} and
  // pretty-printed; the layouts truncate this exact text to make torn records.
  Json renames = Json::array();
  for (const fs::path& p : {store.draft_path, store.secret_path}) {
    renames.push_back({{"from", p.string() + ".tmp"}, {"to", p.string()}});
  }
  Json record = Json::object();
  record["replace"] = renames;
  return tovi::json::to_pretty(record);
}

// The commit record a save writes now, with the second names that keep the
// old files; null for a file that did not exist before the save.
std::string commit_record(const DraftStore& store, bool draft_had, bool secrets_had) {
  Json renames = Json::array();
  for (const auto& [p, had] : {std::pair(store.draft_path, draft_had), std::pair(store.secret_path, secrets_had)}) {
    Json entry = Json::object();
    entry["from"] = p.string() + ".tmp";
    entry["to"] = p.string();
    // A file that existed is kept under its ".prev" name; a missing one gets a JSON null, so
    // recovery knows there is nothing to put back.
    entry["backup"] = had ? Json(p.string() + ".prev") : Json();
    renames.push_back(entry);
  }
  Json record = Json::object();
  record["replace"] = renames;
  return tovi::json::to_pretty(record);
}

std::string remove_record(const DraftStore& store) {
  Json record = Json::object();
  // Lists the draft before the secrets, the same order the record-less removal deletes them in.
  record["remove"] = Json::array({store.draft_path.string(), store.secret_path.string()});
  return tovi::json::to_pretty(record);
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Sorted so the comparisons do not depend on the order the directory is listed in.
  std::sort(names.begin(), names.end());
  return names;
}

// The first read after a cut, or the service's start, settles what it left.
enum class SettledBy { service_start, first_read };

// Each layout starts from a stamp-1 save of old-token and then mimics a cut change. A read through
// a starting service or the store itself must then see one whole pair, with no commit or rollback
// file left. A later save must also behave normally.
TEST(DraftStoreRecovery, ChangesCutShortAreFinishedOrUndoneBeforeAnyoneReads) {
  // The pair a second save writes, taken from a store elsewhere.
  TempDir other;
  // A store in another directory produces the exact stamp-2 texts, so the layouts can place them
  // without running a save on the store under test.
  const DraftStore source{other / "d.json", other / "s.json"};
  ASSERT_TRUE(source.save(request_with_token("new-token"), 2));
  const std::string new_draft = read_file(source.draft_path);
  const std::string new_secrets = read_file(source.secret_path);

  const auto temp = [](const fs::path& p) { return fs::path(p.string() + ".tmp"); };
  const auto prev = [](const fs::path& p) { return fs::path(p.string() + ".prev"); };
  const auto stage_both = [&](const DraftStore& s) {
    write_file(temp(s.draft_path), new_draft);
    write_file(temp(s.secret_path), new_secrets);
  };
  // Hard links keep the old contents reachable under ".prev" while the main names are replaced.
  const auto keep_both = [&](const DraftStore& s) {
    fs::create_hard_link(s.draft_path, prev(s.draft_path));
    fs::create_hard_link(s.secret_path, prev(s.secret_path));
  };
  const auto record = [](const DraftStore& s, const std::string& text) { write_file(s.commit_path(), text); };
  const auto rollback = [](const DraftStore& s, const std::string& text) { write_file(s.rollback_path(), text); };

  const CrashLayout layouts[] = {
      {"save cut while writing a temporary",
       [&](const DraftStore& s) {
         write_file(temp(s.draft_path), new_draft);
         // A torn temporary with no record means the save never committed, so the old pair must
         // stay.
         write_file(temp(s.secret_path), new_secrets.substr(0, new_secrets.size() / 2));
       },
       false, false},
      {"save cut before its record was written", stage_both, false, false},
      {"save cut after keeping the old files, before its record",
       [&](const DraftStore& s) {
         stage_both(s);
         keep_both(s);
       },
       false, false},
      {"save cut while writing its record",
       [&](const DraftStore& s) {
         stage_both(s);
         const std::string whole = replace_record(s);
         // Dropping the last three characters leaves a record that is not one of the whole texts,
         // so it counts as unwritten and the save is undone.
         record(s, whole.substr(0, whole.size() - 3));
       },
       false, false},
      {"save cut with an empty record",
       [&](const DraftStore& s) {
         stage_both(s);
         // An empty record is treated like none at all.
         record(s, "");
       },
       false, false},
      {"save cut after its record was written",
       [&](const DraftStore& s) {
         stage_both(s);
         // A whole record means the save committed; recovery must finish the renames and show the
         // new pair.
         record(s, replace_record(s));
       },
       true, false},
      {"save cut between its renames",
       [&](const DraftStore& s) {
         // The draft has already been renamed into place, while the secrets still sit in their
         // temporary.
         write_file(s.draft_path, new_draft);
         write_file(temp(s.secret_path), new_secrets);
         record(s, replace_record(s));
       },
       true, false},
      {"save keeping the old files cut between its renames",
       [&](const DraftStore& s) {
         keep_both(s);
         // Removing first and then writing gives the draft a new file, so the ".prev" link still
         // holds the old contents.
         fs::remove(s.draft_path);
         write_file(s.draft_path, new_draft);
         write_file(temp(s.secret_path), new_secrets);
         record(s, commit_record(s, true, true));
       },
       true, false},
      {"save cut before its record was removed",
       [&](const DraftStore& s) {
         write_file(s.draft_path, new_draft);
         write_file(s.secret_path, new_secrets);
         record(s, replace_record(s));
       },
       true, false},
      {"failed save being undone, cut before anything was put back",
       [&](const DraftStore& s) {
         // The same files as the cut committed save, but under a rollback record, so the old pair
         // must come back from ".prev".
         keep_both(s);
         fs::remove(s.draft_path);
         write_file(s.draft_path, new_draft);
         write_file(temp(s.secret_path), new_secrets);
         rollback(s, commit_record(s, true, true));
       },
       false, false},
      {"failed save being undone, cut after the draft was put back",
       [&](const DraftStore& s) {
         // The draft is already back in place; only the secrets' ".prev" link and new temporary
         // remain, so the undo has just the secrets left to restore.
         fs::create_hard_link(s.secret_path, prev(s.secret_path));
         write_file(temp(s.secret_path), new_secrets);
         rollback(s, commit_record(s, true, true));
       },
       false, false},
      {"removal cut after its record was written", [&](const DraftStore& s) { record(s, remove_record(s)); }, false,
       true},
      {"removal cut between its deletions",
       [&](const DraftStore& s) {
         // The draft is already gone; the whole record means recovery must finish by deleting the
         // secrets.
         fs::remove(s.draft_path);
         record(s, remove_record(s));
       },
       false, true},
      {"removal cut while writing its record",
       [&](const DraftStore& s) {
         // A half-written removal record is ignored, so both old files stay.
         const std::string whole = remove_record(s);
         record(s, whole.substr(0, whole.size() / 2));
       },
       false, false},
      // Removals write no record: the draft goes first, and the secrets left
      // behind must not reach the next save.
      {"removal without a record cut between its deletions", [&](const DraftStore& s) { fs::remove(s.draft_path); },
       false, true},
  };

  for (const auto& layout : layouts) {
    // Each layout is settled both ways, each time in a fresh directory.
    for (const SettledBy by : {SettledBy::service_start, SettledBy::first_read}) {
      SCOPED_TRACE(layout.name + (by == SettledBy::service_start ? " / service start" : " / first read"));
      TempDir dir;
      const DraftStore store{dir / "setup" / "staged-config.json", dir / "setup" / "staged-secrets.json"};
      // The commit and rollback names come from the draft's name in the same directory, not from
      // the secrets' name.
      ASSERT_EQ(store.commit_path(), dir / "setup" / "staged-config.commit.json");
      ASSERT_EQ(store.rollback_path(), dir / "setup" / "staged-config.rollback.json");
      ASSERT_TRUE(store.save(request_with_token("old-token"), 1));
      const std::string old_draft = read_file(store.draft_path);
      const std::string old_secrets = read_file(store.secret_path);
      layout.lay_out(store);

      std::optional<LocalApiService> service;
      if (by == SettledBy::service_start) {
        // Constructing the service is the step that settles; the store is not read first.
        service.emplace(dir / "state.json", store.draft_path, store.secret_path,
                        dir / "setup" / "install-progress.json", std::nullopt, RecoveryConfig::under_root(dir / "sys"));
      }
      // The first read: through the started service, or on files nobody settled.
      auto bundle = service ? service->draft_store().load_bundle() : store.load_bundle();
      // None of these layouts may leave the store unreadable after settling.
      ASSERT_TRUE(bundle) << bundle.error().text;
      EXPECT_EQ(bundle->has_value(), !layout.files_removed);
      if (*bundle) {
        EXPECT_EQ((*bundle)->draft.updated_at_unix, (*bundle)->secrets.updated_at_unix);
        // Stamp 2 belongs to the source store's pair, and stamp 1 to the save made at the start of
        // each pass.
        EXPECT_EQ((*bundle)->draft.updated_at_unix, layout.new_pair ? 2u : 1u);
      }

      // Whichever way the change was settled, its records must be gone after the first read.
      EXPECT_FALSE(fs::exists(store.commit_path()));
      EXPECT_FALSE(fs::exists(store.rollback_path()));
      if (layout.files_removed) {
        EXPECT_FALSE(fs::exists(store.draft_path));
      } else {
        EXPECT_EQ(read_file(store.draft_path), layout.new_pair ? new_draft : old_draft);
        EXPECT_EQ(read_file(store.secret_path), layout.new_pair ? new_secrets : old_secrets);
      }
      if (by == SettledBy::service_start) {
        // The start also clears what a save that never committed left behind.
        const std::vector<std::string> expected =
            layout.files_removed ? std::vector<std::string>{}
                                 : std::vector<std::string>{"staged-config.json", "staged-secrets.json"};
        // Only the start is held to sweeping leftover temporaries and ".prev" files; a first read
        // is not.
        EXPECT_EQ(files_in(store.draft_path.parent_path()), expected);
      }

      // Saves go on as usual, and secrets of a removed draft stay removed.
      auto saved = store.save(request_with_token(""), 3);
      ASSERT_TRUE(saved) << saved.error().message;
      EXPECT_EQ(saved->gateways.at(0).secret_fields,
                layout.files_removed ? std::vector<std::string>{} : std::vector<std::string>{"bot_token"});
      // After any save, the directory holds just the pair, even on the first-read path.
      EXPECT_EQ(files_in(store.draft_path.parent_path()),
                (std::vector<std::string>{"staged-config.json", "staged-secrets.json"}));
    }
  }
}

// Fails the file steps a rule matches: after letting `skip` through, the next
// `times` of them (every one when negative). An empty path matches any path.
struct FaultRule {
  // Which kind of file step the rule matches.
  DraftFileStep step;
  // The exact path the rule matches; empty matches any path.
  fs::path path;
  // The errno the failed step reports.
  int error = EIO;
  // How many matching steps pass before the rule starts failing.
  int skip = 0;
  // How many steps then fail; negative means every later one.
  int times = -1;
};

DraftFileFaults failing(std::vector<FaultRule> rules) {
  // Shared so every copy of the returned function counts down the same skip and times.
  auto state = std::make_shared<std::vector<FaultRule>>(std::move(rules));
  return [state](DraftFileStep step, const fs::path& path) {
    for (FaultRule& rule : *state) {
      // Rules are tried in order; the first one that fires decides the step's error, and 0 lets
      // the step run.
      if (rule.step != step || (!rule.path.empty() && rule.path != path)) continue;
      // {rename, secrets, EIO, 0, 1} fails the first rename of the secrets and lets every later
      // one through.
      if (rule.skip > 0) {
        --rule.skip;
        continue;
      }
      // A used-up rule lets later rules in the list still match.
      if (rule.times == 0) continue;
      if (rule.times > 0) --rule.times;
      return rule.error;
    }
    return 0;
  };
}

enum class Pair { old_pair, new_pair, none };

// Each case injects faults into a second save over an optional first one, then checks the save's
// answer. Reads with the faults still active and after they are cleared must show exactly the pair
// the answer implies. When the pair can be neither finished nor undone, reads must be refused
// instead.
TEST(DraftStoreFaults, ASaveAnswersWhatIsStoredAndReadsNeverMixTwoSaves) {
  using Step = DraftFileStep;
  struct Case {
    std::string name;
    bool earlier_save;
    std::function<std::vector<FaultRule>(const DraftStore&)> rules;
    std::optional<std::string> error;  // the save's answer; nothing for success
    Pair stored;
    // True when the pair can be neither finished nor undone yet.
    bool reads_refused_while_faulty;  // the pair can be neither finished nor undone yet
  };
  // Failures are answered with the system's error text followed by "(os error N)".
  const std::string eio = "Input/output error (os error 5)";
  const Case cases[] = {
      {"the secrets' rename fails once",
       true,
       [](const DraftStore& s) { return std::vector<FaultRule>{{Step::rename, s.secret_path, EIO, 0, 1}}; },
       std::nullopt, Pair::new_pair, false},
      {"the secrets' rename keeps failing",
       true,
       [](const DraftStore& s) { return std::vector<FaultRule>{{Step::rename, s.secret_path}}; },
       eio, Pair::old_pair, false},
      {"the draft's rename fails once",
       true,
       [](const DraftStore& s) { return std::vector<FaultRule>{{Step::rename, s.draft_path, EIO, 0, 1}}; },
       std::nullopt, Pair::new_pair, false},
      {"the draft's rename keeps failing",
       true,
       [](const DraftStore& s) { return std::vector<FaultRule>{{Step::rename, s.draft_path}}; },
       eio, Pair::old_pair, false},
      {"the directory cannot be flushed after the renames",
       true,
       [](const DraftStore& s) { return std::vector<FaultRule>{{Step::sync, s.draft_path, EIO, 1, 2}}; },
       eio, Pair::old_pair, false},
      {"the old draft cannot be kept",
       true,
       [](const DraftStore& s) {
         // Keeping the old draft under ".prev" is refused with EPERM, so the save fails before
         // replacing anything.
         return std::vector<FaultRule>{{Step::link, fs::path(s.draft_path.string() + ".prev"), EPERM}};
       },
       "Operation not permitted (os error 1)", Pair::old_pair, false},
      {"the commit record cannot be removed",
       true,
       [](const DraftStore& s) { return std::vector<FaultRule>{{Step::unlink, s.commit_path()}}; },
       std::nullopt, Pair::new_pair, false},
      {"nothing can be renamed after the draft's rename",
       true,
       [](const DraftStore& s) {
         // The first rename of the draft succeeds and every later one fails, as do all renames of
         // the secrets and of the rollback record, so the pair can be neither finished nor undone.
         return std::vector<FaultRule>{{Step::rename, s.draft_path, EIO, 1},
                                       {Step::rename, s.secret_path},
                                       {Step::rename, s.rollback_path()}};
       },
       eio, Pair::old_pair, true},
      {"the undo cannot be flushed",
       true,
       [](const DraftStore& s) {
         // The secrets' rename keeps failing and the rollback record cannot be synced, so the undo
         // cannot be made durable and reads are refused.
         return std::vector<FaultRule>{{Step::rename, s.secret_path}, {Step::sync, s.rollback_path()}};
       },
       eio, Pair::old_pair, true},
      {"first save: the secrets' rename keeps failing",
       false,
       [](const DraftStore& s) { return std::vector<FaultRule>{{Step::rename, s.secret_path}}; },
       eio, Pair::none, false},
      {"first save: the secrets' rename fails once",
       false,
       [](const DraftStore& s) { return std::vector<FaultRule>{{Step::rename, s.secret_path, EIO, 0, 1}}; },
       std::nullopt, Pair::new_pair, false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DraftStore store{dir / "setup" / "staged-config.json", dir / "setup" / "staged-secrets.json"};
    if (c.earlier_save) {
      ASSERT_TRUE(store.save(request_with_token("old-token"), 1));
    }

    // Checks both files' stamps and the stored token, so a pair made of the old draft and new
    // secrets would fail here.
    const auto expect_stored = [&](const std::expected<std::optional<SetupDraftBundle>, ApiStorageError>& bundle) {
      ASSERT_TRUE(bundle) << bundle.error().text;
      ASSERT_EQ(bundle->has_value(), c.stored != Pair::none);
      if (c.stored == Pair::none) return;
      const auto& [draft, secrets] = **bundle;
      const std::uint64_t stamp = c.stored == Pair::new_pair ? 2 : 1;
      EXPECT_EQ(draft.updated_at_unix, stamp);
      EXPECT_EQ(secrets.updated_at_unix, stamp);
      EXPECT_EQ(secrets.gateways.at("tg").at("bot_token"), c.stored == Pair::new_pair ? "new-token" : "old-token");
    };

    // Rules are built from this store's own paths, so the matches are exact.
    store.faults = failing(c.rules(store));
    auto saved = store.save(request_with_token("new-token"), 2);
    if (c.error) {
      ASSERT_FALSE(saved);
      // Every injected failure is answered with status 500.
      EXPECT_EQ(saved.error().status, 500);
      EXPECT_EQ(saved.error().message, *c.error);
    } else {
      EXPECT_TRUE(saved) << saved.error().message;
    }

    // Reads while the disk still fails, then once it works again.
    for (int i = 0; i < 2; ++i) {
      // Two reads while the faults still apply: the second shows the first did not change what is
      // stored.
      auto bundle = store.load_bundle();
      if (c.reads_refused_while_faulty) {
        EXPECT_FALSE(bundle);
      } else {
        expect_stored(bundle);
      }
    }
    store.faults = nullptr;
    expect_stored(store.load_bundle());
    // A fresh store on the same paths holds no state in memory, so its read proves the answer
    // comes from the disk alone.
    expect_stored(DraftStore{store.draft_path, store.secret_path}.load_bundle());
    const std::vector<std::string> pair_files{"staged-config.json", "staged-secrets.json"};
    // With the faults gone, any leftover record, temporary or ".prev" file must have been settled
    // away.
    EXPECT_EQ(files_in(store.draft_path.parent_path()),
              c.stored == Pair::none ? std::vector<std::string>{} : pair_files);
    // The store must still accept a save afterwards and leave only the pair.
    ASSERT_TRUE(store.save(request_with_token("later-token"), 3));
    EXPECT_EQ(files_in(store.draft_path.parent_path()), pair_files);
  }
}

// Seventy-eight saves run against a store whose file steps other than writes fail at random.
// Readers run beside them the whole time. No read may see a pair from a failed save, and no read
// may mix two saves.
TEST(DraftStoreFaults, ReadsBesideSavesThatFailAtRandomNeverSeeAFailedOrMixedSave) {
  TempDir dir;
  DraftStore store{dir / "setup" / "staged-config.json", dir / "setup" / "staged-secrets.json"};
  ASSERT_TRUE(store.save(request_with_token("t"), 1));
  // Every file step but writing the new files fails now and then; all of them
  // run under the store's lock, so the count needs no more.
  auto random = std::make_shared<std::minstd_rand>(29);
  // The fixed seed makes the failures repeat from run to run; about one in five non-write steps
  // returns EIO.
  store.faults = [random](DraftFileStep step, const fs::path&) {
    if (step == DraftFileStep::write) return 0;
    return (*random)() % 5 == 0 ? EIO : 0;
  };

  std::atomic<bool> writing{true};
  std::atomic<int> mixed{0};
  // Each reader writes only its own set, so the sets need no lock.
  std::vector<std::set<std::uint64_t>> seen(2);
  std::vector<std::thread> readers;
  for (auto& stamps : seen) {
    readers.emplace_back([&, out = &stamps] {
      while (writing) {
        auto bundle = store.load_bundle();
        if (!bundle || !*bundle) continue;  // refused while a failed save waits to be undone
        if ((*bundle)->draft.updated_at_unix != (*bundle)->secrets.updated_at_unix) ++mixed;
        out->insert((*bundle)->draft.updated_at_unix);
      }
    });
  }
  std::set<std::uint64_t> failed;
  std::uint64_t last_stored = 1;
  // Stamps 2 through 79 give 78 saves.
  for (std::uint64_t stamp = 2; stamp < 80; ++stamp) {
    if (store.save(request_with_token("t"), stamp)) {
      last_stored = stamp;
    } else {
      failed.insert(stamp);
    }
    // The answer is what the next read shows, unless that read is refused.
    if (auto bundle = store.load_bundle(); bundle && *bundle) {
      // A failed save must leave the last successful pair in place, so the read right after it
      // shows last_stored.
      EXPECT_EQ((*bundle)->draft.updated_at_unix, last_stored) << "after the save stamped " << stamp;
    } else if (bundle) {
      // A read that succeeds but finds no pair means a failed save removed what was stored.
      ADD_FAILURE() << "the draft is gone after the save stamped " << stamp;
    }
  }
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed, 0);
  // Shows the faults were really hit; the next check shows at least one save got through.
  EXPECT_FALSE(failed.empty());
  EXPECT_LT(failed.size(), 78u);
  for (const auto& stamps : seen) {
    // No reader may ever have seen the stamp of a save that was answered with failure.
    for (const auto stamp : stamps) EXPECT_FALSE(failed.contains(stamp)) << "a read saw the failed save " << stamp;
  }
  store.faults = nullptr;
  auto bundle = store.load_bundle();
  ASSERT_TRUE(bundle && *bundle);
  EXPECT_EQ((*bundle)->draft.updated_at_unix, last_stored);
}

// Three unreadable secrets files are replaced by saves that all carry stamp 7. Each one is moved
// aside under ".corrupt-7", then "-1" and "-2", rather than overwriting the one before.
TEST(DraftStore, SecretsFilesMovedAsideInOneSecondAreAllKept) {
  TempDir dir;
  const DraftStore store{dir / "staged-config.json", dir / "staged-secrets.json"};
  ASSERT_TRUE(store.save(request_with_token("t"), 7));
  // Not JSON, JSON that is not an object, and a field of the wrong type.
  const std::vector<std::string> broken{"{", "[]", R"({"updated_at_unix": "x"})"};
  for (const auto& text : broken) {
    write_file(store.secret_path, text);
    // The blank token leaves nothing usable to keep, but the save still succeeds.
    ASSERT_TRUE(store.save(request_with_token(""), 7));
  }
  const std::string aside = "staged-secrets.json.corrupt-7";
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"staged-config.json", "staged-secrets.json", aside,
                                                             aside + "-1", aside + "-2"}));
  // Each name holds the text in the order it was moved aside.
  EXPECT_EQ(read_file(dir / aside), broken[0]);
  EXPECT_EQ(read_file(dir / (aside + "-1")), broken[1]);
  EXPECT_EQ(read_file(dir / (aside + "-2")), broken[2]);
}

// Clearing must succeed when every write fails with ENOSPC. It must delete both files without
// writing anything, even over a cut save or a cut removal, and a later read must find nothing.
TEST(DraftStoreFaults, ClearingOnAFullDiskRemovesBothFiles) {
  struct Case {
    std::string name;
    std::function<void(const DraftStore&)> before;
  };
  const Case cases[] = {
      {"a saved draft", [](const DraftStore&) {}},
      {"a save cut between its renames",
       [](const DraftStore& s) {
         // The files of a committed save cut between its renames, with backups, so clearing also
         // has ".prev", ".tmp" and a commit record to remove.
         fs::create_hard_link(s.draft_path, s.draft_path.string() + ".prev");
         fs::create_hard_link(s.secret_path, s.secret_path.string() + ".prev");
         fs::copy_file(s.secret_path, s.secret_path.string() + ".tmp");
         write_file(s.commit_path(), commit_record(s, true, true));
       }},
      {"a removal cut between its deletions", [](const DraftStore& s) { fs::remove(s.draft_path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DraftStore store{dir / "setup" / "staged-config.json", dir / "setup" / "staged-secrets.json"};
    ASSERT_TRUE(store.save(request_with_token("t"), 1));
    c.before(store);
    // Shared so the test can read the count after the store has called its copy of the function.
    auto writes = std::make_shared<int>(0);
    store.faults = [writes](DraftFileStep step, const fs::path&) {
      if (step != DraftFileStep::write) return 0;
      ++*writes;
      return ENOSPC;
    };
    auto cleared = store.clear();
    ASSERT_TRUE(cleared) << cleared.error().message;
    // Zero writes shows clearing wrote no record or temporary at all, which is why it succeeds on
    // a full disk.
    EXPECT_EQ(*writes, 0);
    EXPECT_EQ(files_in(store.draft_path.parent_path()), std::vector<std::string>{});
    auto bundle = store.load_bundle();
    ASSERT_TRUE(bundle);
    // A successful read with no pair: nothing is stored.
    EXPECT_FALSE(*bundle);
  }
}

}  // namespace
