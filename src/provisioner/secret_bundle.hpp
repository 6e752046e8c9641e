#pragma once

// The draft's secrets sealed for the installer (install-secrets.json). The
// 32-byte master key lives in install-secrets.key (mode 0600); the sealing key
// is derived from it and the machine identity, so a copied bundle and key file
// do not open on another device.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"
#include "provisioner/paths.hpp"

namespace tovi::provisioner {

// Names the purpose and format version of the derived key. Bundles on devices
// depend on it: it must never change.
inline constexpr std::string_view kSecretBundleKeyLabel = "tovi-hermes/phase3-secret-bundle/kdf1";
inline constexpr std::string_view kSecretBundleAlgorithm = "XChaCha20-Poly1305";
inline constexpr std::string_view kUnknownMachineIdentity = "tovi-hermes-unknown-machine";

// The plaintext; only ever held in memory.
struct InstallSecretsBundle {
  std::uint16_t version = 1;
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t generated_at_unix = 0;
  // Gateway id -> secret name -> value, for gateways with at least one non-blank secret.
  std::map<std::string, StringMap> gateways;
  StringMap llm_provider;

  bool operator==(const InstallSecretsBundle&) const = default;
};

// Secrets trimmed, blank ones left out; takes the current time.
InstallSecretsBundle build_secret_bundle(const ProvisioningInput& input, std::uint64_t fingerprint);

// The plaintext as it is sealed: compact JSON. Holds secrets.
std::string secret_bundle_plaintext(const InstallSecretsBundle& bundle);

// Seals the bundle into paths.secret_bundle_path, creating the key file on
// first use and reusing it afterwards.
std::expected<void, ProvisionerError> write_secret_bundle(const ProvisionerPaths& paths,
                                                          const InstallSecretsBundle& bundle);

// The plaintext JSON of the sealed bundle, for a reader with the same key
// file on the same machine.
std::expected<std::string, ProvisionerError> open_secret_bundle(const ProvisionerPaths& paths);

// The first non-blank of the two machine-id files, trimmed, or the fixed fallback.
std::string machine_identity(const ProvisionerPaths& paths);

// HMAC-SHA256 under the master key of label, line feed, machine identity.
std::array<std::uint8_t, 32> derive_bundle_key(const std::array<std::uint8_t, 32>& master_key,
                                               std::string_view machine_identity);

}  // namespace tovi::provisioner
