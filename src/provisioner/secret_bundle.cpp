/*
 * Seals the provisioning draft's secrets into a JSON file encrypted with XChaCha20-Poly1305, and
 * opens that file again. build_secret_bundle collects the trimmed, non-blank secrets and
 * secret_bundle_plaintext turns them into compact JSON. write_secret_bundle encrypts that JSON
 * under a key derived by HMAC-SHA256 from a 32-byte master key file and the machine identity. The
 * master key file is created on the first write and is only read by open_secret_bundle, which
 * derives the same key and checks its id before decrypting. Wiped guards zero the key material,
 * key text and plaintext buffers when they leave scope.
 */
#include "provisioner/secret_bundle.hpp"

#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/io_error.hpp"
#include "common/json.hpp"
#include "common/json_files.hpp"
#include "common/utf8.hpp"
#include "provisioner/file_writers.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Both the master key and the derived bundle key have this size; the assertion below ties it to
// libsodium's key size for the cipher.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
static_assert(kNonceBytes == 24);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);

// Applied to the key file when it is written, so only its owner can read or write it.
constexpr fs::perms kKeyFileMode = fs::perms::owner_read | fs::perms::owner_write;  // 0600

using Key = std::array<std::uint8_t, kKeyBytes>;

// Wipes key material when it goes out of scope.
struct Wiped {
  // Holds only the address and length, so the guarded buffer must stay at that address, with no
  // reallocation, until the guard is destroyed. Each guard is declared after its buffer so that it
  // runs before the buffer is freed.
  explicit Wiped(void* p, std::size_t n) : data(p), size(n) {}
  ~Wiped() { sodium_memzero(data, size); }
  // Not copyable, so each region is wiped by one guard.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  void* data;
  std::size_t size;
};

bool sodium_ready() {
  // sodium_init runs once, on the first call, and its result is cached, so a failed init makes
  // every later call fail the same way. It returns 1 when libsodium is already initialised, and
  // that also counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  return common::base64(std::string_view(reinterpret_cast<const char*>(data), size));
}

bool is_base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard alphabet, "=" padding required, canonical trailing bits.
std::expected<std::vector<std::uint8_t>, std::string> unbase64(std::string_view text) {
  // Room for three bytes per four symbols plus slack; a 44-symbol key text gets 36 bytes for its
  // 32 decoded ones.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // No characters are ignored and no end pointer is given, so the whole text must decode; any
  // stray character, whitespace included, fails here.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) == 0) {
    out.resize(len);
    return out;
  }
  // Runs only after a failed decode, to give the reason. It first reports the first symbol that is
  // neither in the alphabet nor '=', with its offset, then checks the length, and otherwise blames
  // padding or trailing bits.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_base64_symbol(c) && c != '=') return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
  return std::unexpected(std::string("Invalid padding or trailing bits."));
}

// The operating system's random source; short reads and interrupts retried.
std::expected<void, int> fill_random(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // Flags 0 reads the urandom source and blocks until it is initialised; a short read advances
    // the pointer and asks for the rest.
    const ssize_t n = ::getrandom(data, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

fs::path key_temp_path(const fs::path& key_path) {
  fs::path temp = key_path;
  // replace_extension swaps only the last extension, so install-secrets.key becomes
  // install-secrets.key.tmp, beside the key.
  temp.replace_extension("key.tmp");
  return temp;
}

std::expected<std::string, ProvisionerError> read_text(const fs::path& path) {
  auto text = common::read_optional_file(path);
  if (!text) return std::unexpected(ProvisionerError::from_storage(text.error()));
  // A missing file becomes ENOENT, so callers get one error type for both storage failures and
  // absence.
  if (!*text) return std::unexpected(ProvisionerError::io_errno(ENOENT));
  return std::move(**text);
}

std::expected<void, ProvisionerError> read_existing_key(const fs::path& key_path, Key& key) {
  auto text = read_text(key_path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The key text is wiped on the decode and size error paths below too.
  Wiped wipe_text(text->data(), text->size());
  // Trimmed first, so a trailing newline in the file is accepted; the rest must be canonical
  // base64 of exactly 32 bytes.
  auto decoded = unbase64(common::trim(*text));
  if (!decoded) {
    return std::unexpected(
        ProvisionerError::message("failed to decode phase 3 secret-bundle key: " + decoded.error()));
  }
  Wiped wipe_decoded(decoded->data(), decoded->size());
  if (decoded->size() != kKeyBytes) {
    return std::unexpected(ProvisionerError::message(
        fmt::format("phase 3 secret-bundle key must be {} bytes, found {}", kKeyBytes, decoded->size())));
  }
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return {};
}

std::expected<void, ProvisionerError> create_key(const fs::path& key_path, Key& key) {
  // The key is generated before anything is written, so a failing random source leaves no file
  // behind.
  if (auto ok = fill_random(key.data(), key.size()); !ok) {
    return std::unexpected(ProvisionerError::message("failed to generate phase 3 secret-bundle key: " +
                                                     common::errno_text(ok.error())));
  }
  if (auto ok = prepare_private_parent(key_path); !ok) return ok;
  std::string text = base64(key.data(), key.size());
  Wiped wipe_text(text.data(), text.size());
  // Written through the temp path with mode 0600; the key is stored as base64 text.
  auto written = common::replace_file(key_path, key_temp_path(key_path), text, kKeyFileMode);
  if (!written) return std::unexpected(ProvisionerError::from_storage(written.error()));
  return {};
}

// The master key: created on first use, read back afterwards.
std::expected<void, ProvisionerError> obtain_master_key(const fs::path& key_path, Key& key) {
  struct stat st {};
  // Any stat failure, not only a missing file, takes the create branch; an existing path is read
  // and must hold a valid key.
  if (::stat(key_path.c_str(), &st) != 0) return create_key(key_path, key);
  return read_existing_key(key_path, key);
}

std::string key_id_of(const Key& bundle_key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bundle_key.data(), bundle_key.size());
  // The id is the first 16 of the 32 SHA-256 bytes of the derived key, in base64. It lets
  // open_secret_bundle tell a wrong key or machine apart from a damaged file, and it never holds
  // the key itself.
  return base64(digest.data(), 16);
}

std::optional<std::string> identity_from(const fs::path& path) {
  auto text = common::read_optional_file(path);
  // Unreadable, missing and blank files all give nullopt, so the caller falls through to the next
  // source.
  if (!text || !*text) return std::nullopt;
  const std::string_view trimmed = common::trim(**text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The envelope as stored on disk; nonce and ciphertext are base64 text.
struct SealedSecretBundle {
  std::uint16_t version = 1;
  std::string algorithm;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
};

ProvisionerError open_failure() { return ProvisionerError::message("failed to open phase 3 secret bundle"); }

}  // namespace

}  // namespace tovi::provisioner

namespace tovi::json {
template <>
struct Decoder<tovi::provisioner::SealedSecretBundle> {
  // All five fields are required; version is read, but open_secret_bundle checks only the
  // algorithm.
  static tovi::provisioner::SealedSecretBundle decode(const Node& n) {
    const auto o = n.object();
    return {.version = o.required<std::uint16_t>("version"),
            .algorithm = o.required<std::string>("algorithm"),
            .key_id = o.required<std::string>("key_id"),
            .nonce = o.required<std::string>("nonce"),
            .ciphertext = o.required<std::string>("ciphertext")};
  }
};
}  // namespace tovi::json

namespace tovi::provisioner {

InstallSecretsBundle build_secret_bundle(const ProvisioningInput& input, std::uint64_t fingerprint) {
  // Values are stored trimmed, and a value that is empty after trimming drops its name.
  const auto non_blank = [](const StringMap& secrets) {
    StringMap out;
    for (const auto& [name, value] : secrets) {
      const std::string_view trimmed = common::trim(value);
      if (!trimmed.empty()) out.emplace(name, trimmed);
    }
    return out;
  };
  InstallSecretsBundle bundle;
  bundle.draft_fingerprint = fingerprint;
  bundle.generated_at_unix = common::now_unix_seconds();
  for (const auto& g : input.gateways) {
    StringMap secrets = non_blank(g.secrets);
    // A gateway left with no secrets is omitted; with insert_or_assign, a repeated id keeps its
    // last entry.
    if (!secrets.empty()) bundle.gateways.insert_or_assign(g.id, std::move(secrets));
  }
  // Set only when a provider is present, and it may be an empty map if all its secrets are blank.
  if (input.llm_provider) bundle.llm_provider = non_blank(input.llm_provider->secrets);
  return bundle;
}

std::string secret_bundle_plaintext(const InstallSecretsBundle& bundle) {
  Json j = Json::object();
  j["version"] = bundle.version;
  j["draft_fingerprint"] = bundle.draft_fingerprint;
  j["generated_at_unix"] = bundle.generated_at_unix;
  // Created even when there are no gateways, so this key always holds an object.
  j["gateways"] = Json::object();
  for (const auto& [id, secrets] : bundle.gateways) j["gateways"][id] = secrets;
  j["llm_provider"] = bundle.llm_provider;
  return json::to_compact(j);
}

std::string machine_identity(const ProvisionerPaths& paths) {
  // machine_id_path is tried before dbus_machine_id_path. When both are blank or unreadable, the
  // fixed fallback is used, so every machine in that state derives the same bundle key from a
  // given master key.
  if (auto id = identity_from(paths.machine_id_path)) return *id;
  if (auto id = identity_from(paths.dbus_machine_id_path)) return *id;
  return std::string(kUnknownMachineIdentity);
}

Key derive_bundle_key(const Key& master_key, std::string_view identity) {
  Key out{};
  crypto_auth_hmacsha256_state state;
  // The label and a line feed come before the identity, so changing either the label or the
  // identity gives a different key.
  crypto_auth_hmacsha256_init(&state, master_key.data(), master_key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(kSecretBundleKeyLabel.data()),
                                kSecretBundleKeyLabel.size());
  const unsigned char line_feed = '\n';
  crypto_auth_hmacsha256_update(&state, &line_feed, 1);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(identity.data()),
                                identity.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  // The HMAC state holds key-derived data, so it is zeroed before returning.
  sodium_memzero(&state, sizeof state);
  return out;
}

std::expected<void, ProvisionerError> write_secret_bundle(const ProvisionerPaths& paths,
                                                          const InstallSecretsBundle& bundle) {
  // Order: plaintext, then the master key (created here on first use), the derived key, a fresh
  // nonce, encryption and the envelope. Each sensitive buffer gets its guard right after it is
  // filled.
  if (!sodium_ready()) return std::unexpected(ProvisionerError::message("failed to encrypt phase 3 secret bundle"));
  std::string plaintext = secret_bundle_plaintext(bundle);
  Wiped wipe_plaintext(plaintext.data(), plaintext.size());

  Key master{};
  Wiped wipe_master(master.data(), master.size());
  if (auto ok = obtain_master_key(paths.secret_key_path, master); !ok) return ok;

  Key bundle_key = derive_bundle_key(master, machine_identity(paths));
  Wiped wipe_bundle_key(bundle_key.data(), bundle_key.size());

  std::array<std::uint8_t, kNonceBytes> nonce{};
  // A new random 24-byte nonce for each seal; XChaCha20's extended nonce is long enough to be
  // chosen at random.
  if (auto ok = fill_random(nonce.data(), nonce.size()); !ok) {
    return std::unexpected(ProvisionerError::message("failed to generate secret-bundle nonce: " +
                                                     common::errno_text(ok.error())));
  }

  // Room for the plaintext plus the 16-byte tag, so a 200-byte plaintext seals to 216 bytes. No
  // associated data is bound.
  std::vector<std::uint8_t> sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long sealed_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          sealed.data(), &sealed_len, reinterpret_cast<const unsigned char*>(plaintext.data()),
          plaintext.size(), nullptr, 0, nullptr, nonce.data(), bundle_key.data()) != 0) {
    return std::unexpected(ProvisionerError::message("failed to encrypt phase 3 secret bundle"));
  }
  sealed.resize(static_cast<std::size_t>(sealed_len));

  Json j = Json::object();
  j["version"] = std::uint16_t{1};
  j["algorithm"] = kSecretBundleAlgorithm;
  j["key_id"] = key_id_of(bundle_key);
  j["nonce"] = base64(nonce.data(), nonce.size());
  j["ciphertext"] = base64(sealed.data(), sealed.size());
  // Only the envelope reaches disk; the plaintext and keys are wiped as their guards leave scope
  // after this save.
  return save_json(paths.secret_bundle_path, j);
}

std::expected<std::string, ProvisionerError> open_secret_bundle(const ProvisionerPaths& paths) {
  if (!sodium_ready()) return std::unexpected(open_failure());
  auto text = read_text(paths.secret_bundle_path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto sealed = json::decode_text<SealedSecretBundle>(*text);
  if (!sealed) return std::unexpected(ProvisionerError::json(std::move(sealed.error())));
  if (sealed->algorithm != kSecretBundleAlgorithm) {
    return std::unexpected(
        ProvisionerError::message(fmt::format("unsupported secret-bundle algorithm '{}'", sealed->algorithm)));
  }

  Key master{};
  Wiped wipe_master(master.data(), master.size());
  // Opening only reads the key file, so a missing key gives an ENOENT error rather than a new key.
  if (auto ok = read_existing_key(paths.secret_key_path, master); !ok) return std::unexpected(ok.error());
  Key bundle_key = derive_bundle_key(master, machine_identity(paths));
  Wiped wipe_bundle_key(bundle_key.data(), bundle_key.size());
  // Checked before decrypting, so a change of key or machine gets its own message.
  if (key_id_of(bundle_key) != sealed->key_id) {
    return std::unexpected(
        ProvisionerError::message("phase 3 secret bundle was sealed with another key or on another machine"));
  }

  auto nonce = unbase64(sealed->nonce);
  auto ciphertext = unbase64(sealed->ciphertext);
  // A malformed nonce, a ciphertext shorter than the tag and a failed decryption all give the same
  // generic error.
  if (!nonce || nonce->size() != kNonceBytes || !ciphertext ||
      ciphertext->size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return std::unexpected(open_failure());
  }
  // Sized to the ciphertext minus the 16-byte tag, so a 216-byte ciphertext leaves 200 bytes; the
  // returned string holds secrets and belongs to the caller.
  std::string plaintext(ciphertext->size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plaintext.data()),
                                                 &plain_len, nullptr, ciphertext->data(),
                                                 ciphertext->size(), nullptr, 0, nonce->data(),
                                                 bundle_key.data()) != 0) {
    return std::unexpected(open_failure());
  }
  plaintext.resize(static_cast<std::size_t>(plain_len));
  return plaintext;
}

}  // namespace tovi::provisioner
