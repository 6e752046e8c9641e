#include "provisioner/fingerprint.hpp"

#include <bit>
#include <cstddef>

namespace tovi::provisioner {

namespace {

// SipHash with one compression and three finalisation rounds, key zero,
// written out here: a few lines, where a crypto library would cost the
// service its pages for nothing else.
class SipHash13 {
 public:
  void update(std::string_view bytes) {
    for (const char c : bytes) {
      word_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * (length_ % 8));
      if (++length_ % 8 == 0) {
        compress(word_);
        word_ = 0;
      }
    }
  }

  std::uint64_t final() {
    compress(word_ | (length_ << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13) ^ v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17) ^ v2_;
    v2_ = std::rotl(v2_, 32);
  }

  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  // The constants "somepseudorandomlygeneratedbytes" with the zero key.
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t word_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::expected<std::uint64_t, ProvisionerError> fingerprint_of_json_text(std::string_view json_text) {
  std::string length(8, '\0');
  std::uint64_t n = json_text.size();
  for (auto& byte : length) {
    byte = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  SipHash13 hash;
  hash.update(length);
  hash.update(json_text);
  return hash.final();
}

std::expected<std::uint64_t, ProvisionerError> input_fingerprint(const ProvisioningInput& input) {
  return fingerprint_of_json_text(input_json_text(input));
}

}  // namespace tovi::provisioner
