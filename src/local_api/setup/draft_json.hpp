#pragma once

// JSON forms of the setup draft records: request decoding, the two files and
// the view. Kept apart from draft_store.hpp so the service header stays light.

#include "common/json.hpp"
#include "local_api/setup/draft_store.hpp"

namespace tovi::api {

void to_json(json::Json& j, const SetupDraftRecord& v);
void to_json(json::Json& j, const SetupSecretsRecord& v);
void to_json(json::Json& j, const SetupDraftView& v);

}  // namespace tovi::api

#define TOVI_DECLARE_DECODER(T)                 \
  template <>                                   \
  struct tovi::json::Decoder<T> {               \
    static T decode(const Node& n);             \
  };

TOVI_DECLARE_DECODER(tovi::api::GatewayDraftRequest)
TOVI_DECLARE_DECODER(tovi::api::LlmProviderDraftRequest)
TOVI_DECLARE_DECODER(tovi::api::SetupDraftRequest)
TOVI_DECLARE_DECODER(tovi::api::GatewayDraftStored)
TOVI_DECLARE_DECODER(tovi::api::LlmProviderDraftStored)
TOVI_DECLARE_DECODER(tovi::api::SetupDraftRecord)
TOVI_DECLARE_DECODER(tovi::api::SetupSecretsRecord)

#undef TOVI_DECLARE_DECODER
