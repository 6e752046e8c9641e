#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "local_api/api_error.hpp"
#include "local_api/setup/draft_store.hpp"
#include "local_api/http/http_types.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

// Format checks, then the save; answers the view of what was stored.
std::expected<SetupDraftView, ApiError> save_setup_draft(const LocalApiService& service,
                                                         const SetupDraftRequest& request);

// Deletes the draft and its secrets.
std::expected<void, ApiError> clear_setup_draft(const LocalApiService& service);

// The draft's save time; nothing when there is no draft.
std::expected<std::optional<std::uint64_t>, ApiError> current_draft_updated_at_unix(const LocalApiService& service);

// 200 with the view, or with null when no draft exists.
HttpResponse get_setup_draft(const LocalApiService& service, const HttpRequest& request);
HttpResponse put_setup_draft(const LocalApiService& service, const HttpRequest& request, SetupDraftRequest body);

}  // namespace tovi::api
