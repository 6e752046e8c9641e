#pragma once

#include <filesystem>

namespace tovi::api {

// Where the setup draft and its secrets live.
struct DraftStore {
  std::filesystem::path draft_path;
  std::filesystem::path secret_path;
};

}  // namespace tovi::api
