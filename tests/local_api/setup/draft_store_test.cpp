// The draft and secrets files as a pair: reads during saves, and saves or
// removals cut short by a crash, settled when the service is built again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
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

SetupDraftRequest request_with_token(const std::string& token) {
  SetupDraftRequest request;
  request.gateways.push_back({.id = "tg", .kind = GatewayKind::Telegram, .enabled = true,
                              .settings = {{"chat_id", "1"}}, .secrets = {{"bot_token", token}}});
  return request;
}

TEST(DraftStore, ReadsSeeTheDraftAndSecretsOfOneSave) {
  TempDir dir;
  const DraftStore store{dir / "setup" / "staged-config.json", dir / "setup" / "staged-secrets.json"};
  ASSERT_TRUE(store.save(request_with_token("t"), 1));

  // Every save stamps both files with its own time, so a pair from two saves shows.
  std::atomic<std::uint64_t> next_stamp{2};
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
        if (!bundle || !*bundle) {
          ++failed;
        } else if ((*bundle)->draft.updated_at_unix != (*bundle)->secrets.updated_at_unix) {
          ++mixed;
        }
      }
    });
  }
  std::vector<std::thread> writers;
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

// The commit records the store writes: exactly these texts count as whole.
std::string replace_record(const DraftStore& store) {
  Json renames = Json::array();
  for (const fs::path& p : {store.draft_path, store.secret_path}) {
    renames.push_back({{"from", p.string() + ".tmp"}, {"to", p.string()}});
  }
  Json record = Json::object();
  record["replace"] = renames;
  return tovi::json::to_pretty(record);
}

std::string remove_record(const DraftStore& store) {
  Json record = Json::object();
  record["remove"] = Json::array({store.draft_path.string(), store.secret_path.string()});
  return tovi::json::to_pretty(record);
}

TEST(DraftStoreRecovery, ChangesCutShortAreFinishedOrUndoneWhenTheServiceIsBuilt) {
  // The pair a second save writes, taken from a store elsewhere.
  TempDir other;
  const DraftStore source{other / "d.json", other / "s.json"};
  ASSERT_TRUE(source.save(request_with_token("new-token"), 2));
  const std::string new_draft = read_file(source.draft_path);
  const std::string new_secrets = read_file(source.secret_path);

  const auto temp = [](const fs::path& p) { return fs::path(p.string() + ".tmp"); };
  const auto stage_both = [&](const DraftStore& s) {
    write_file(temp(s.draft_path), new_draft);
    write_file(temp(s.secret_path), new_secrets);
  };
  const auto record = [](const DraftStore& s, const std::string& text) { write_file(s.commit_path(), text); };

  const CrashLayout layouts[] = {
      {"save cut while writing a temporary",
       [&](const DraftStore& s) {
         write_file(temp(s.draft_path), new_draft);
         write_file(temp(s.secret_path), new_secrets.substr(0, new_secrets.size() / 2));
       },
       false, false},
      {"save cut before its record was written", stage_both, false, false},
      {"save cut while writing its record",
       [&](const DraftStore& s) {
         stage_both(s);
         const std::string whole = replace_record(s);
         record(s, whole.substr(0, whole.size() - 3));
       },
       false, false},
      {"save cut with an empty record",
       [&](const DraftStore& s) {
         stage_both(s);
         record(s, "");
       },
       false, false},
      {"save cut after its record was written",
       [&](const DraftStore& s) {
         stage_both(s);
         record(s, replace_record(s));
       },
       true, false},
      {"save cut between its renames",
       [&](const DraftStore& s) {
         write_file(s.draft_path, new_draft);
         write_file(temp(s.secret_path), new_secrets);
         record(s, replace_record(s));
       },
       true, false},
      {"save cut before its record was removed",
       [&](const DraftStore& s) {
         write_file(s.draft_path, new_draft);
         write_file(s.secret_path, new_secrets);
         record(s, replace_record(s));
       },
       true, false},
      {"removal cut after its record was written", [&](const DraftStore& s) { record(s, remove_record(s)); }, false,
       true},
      {"removal cut between its deletions",
       [&](const DraftStore& s) {
         fs::remove(s.draft_path);
         record(s, remove_record(s));
       },
       false, true},
      {"removal cut while writing its record",
       [&](const DraftStore& s) {
         const std::string whole = remove_record(s);
         record(s, whole.substr(0, whole.size() / 2));
       },
       false, false},
  };

  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    const DraftStore store{dir / "setup" / "staged-config.json", dir / "setup" / "staged-secrets.json"};
    ASSERT_EQ(store.commit_path(), dir / "setup" / "staged-config.commit.json");
    ASSERT_TRUE(store.save(request_with_token("old-token"), 1));
    const std::string old_draft = read_file(store.draft_path);
    const std::string old_secrets = read_file(store.secret_path);
    layout.lay_out(store);

    const LocalApiService service(dir / "state.json", store.draft_path, store.secret_path,
                                  dir / "setup" / "install-progress.json", std::nullopt,
                                  RecoveryConfig::under_root(dir / "sys"));

    if (layout.files_removed) {
      EXPECT_FALSE(fs::exists(store.draft_path));
      EXPECT_FALSE(fs::exists(store.secret_path));
    } else {
      EXPECT_EQ(read_file(store.draft_path), layout.new_pair ? new_draft : old_draft);
      EXPECT_EQ(read_file(store.secret_path), layout.new_pair ? new_secrets : old_secrets);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(store.draft_path.parent_path())) {
      left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected =
        layout.files_removed ? std::vector<std::string>{}
                             : std::vector<std::string>{"staged-config.json", "staged-secrets.json"};
    EXPECT_EQ(left, expected);

    // The service reads a consistent pair, and saves go on as usual.
    auto bundle = service.draft_store().load_bundle();
    ASSERT_TRUE(bundle);
    if (*bundle) {
      EXPECT_EQ((*bundle)->draft.updated_at_unix, (*bundle)->secrets.updated_at_unix);
    }
    ASSERT_TRUE(service.draft_store().save(request_with_token(""), 3));
    EXPECT_FALSE(fs::exists(store.commit_path()));
  }
}

}  // namespace
