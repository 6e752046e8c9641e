#include "provisioner/fingerprint.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>

namespace tovi::provisioner {

namespace {

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

ProvisionerError hash_failure() {
  return ProvisionerError::message("failed to compute the draft fingerprint");
}

EVP_MAC* siphash() {
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  return mac.get();
}

}  // namespace

std::expected<std::uint64_t, ProvisionerError> fingerprint_of_json_text(std::string_view json_text) {
  EVP_MAC* mac = siphash();
  if (mac == nullptr) return std::unexpected(hash_failure());
  const std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return std::unexpected(hash_failure());

  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  const std::array<unsigned char, 16> key{};
  std::array<unsigned char, 8> length{};
  std::uint64_t n = json_text.size();
  for (auto& byte : length) {
    byte = static_cast<unsigned char>(n & 0xFF);
    n >>= 8;
  }
  std::array<unsigned char, 8> out{};
  std::size_t out_len = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), length.data(), length.size()) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(json_text.data()),
                     json_text.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != out.size()) {
    return std::unexpected(hash_failure());
  }
  // The digest is the 64-bit value in little-endian byte order.
  std::uint64_t value = 0;
  for (std::size_t i = out.size(); i-- > 0;) value = (value << 8) | out[i];
  return value;
}

std::expected<std::uint64_t, ProvisionerError> input_fingerprint(const ProvisioningInput& input) {
  return fingerprint_of_json_text(input_json_text(input));
}

}  // namespace tovi::provisioner
