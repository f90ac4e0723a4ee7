// The resource manifest: "GET /api/v1/resources/manifest" answers the whole
// manifest, signed with an Ed25519 key pair that the service makes when it is
// installed, or with the key pair a build made (read_signing_key; never a key
// kept in the sources), and
// "GET /api/v1/resources/manifest?since_version=N" answers what changed since
// the manifest of version N (signed as the manifest is), and "GET /api/v1/resources/manifest/game/{game}"
// answers a game's own manifest (404 for a game without one). The signature travels in the header
// "X-Kavrel-Manifest-Signature": the minisign signature text of the exact body
// bytes, in base64 on one line. Tests script faults per request (a status, a
// body that is no manifest, a wrong, missing or stale signature, a dropped
// connection) and read every request back from the log.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud::resources {

inline constexpr std::string_view kManifestPath = "/api/v1/resources/manifest";
inline constexpr std::string_view kSignatureHeader = "X-Kavrel-Manifest-Signature";

// An Ed25519 key pair and its minisign key id.
struct SigningKey {
  std::string key_id;  // 8 bytes
  std::string pk;      // 32 bytes
  std::string sk;      // 64 bytes
};

// Reads a secret key file made by scripts/make-signing-key: one base64 line
// of "Ed", the 8-byte key id, the 32-byte Ed25519 seed and the 32-byte public
// key, which must be the seed's. The error says why the text is no such key.
std::expected<SigningKey, std::string> read_signing_key(std::string_view text);

// What one scripted request gets instead of the ordinary answer.
struct ManifestStep {
  // Answer this status with `body` (a 2xx with a body of its own too).
  std::optional<int> status = std::nullopt;
  std::string body = {};
  // That answer signed by the service's key, as its own answers are.
  bool signed_body = false;
  // The ordinary body with a signature by another key.
  bool foreign_signature = false;
  // The ordinary body without the signature header.
  bool no_signature = false;
  // The ordinary signature with one byte of the body changed.
  bool tampered_body = false;
  // Close the connection without an answer.
  bool drop = false;
};

// One request as the manifest routes saw it.
struct ManifestRequest {
  std::string target;
  std::optional<std::string> authorization;
  std::optional<std::string> accept;
  int status = 0;
};

class ManifestService {
 public:
  // Adds the manifest route to `server`; signs with `key`, or without one
  // with a key pair made here.
  static std::shared_ptr<ManifestService> install(Server& server, std::optional<SigningKey> key = std::nullopt);

  // The manifest served from now on (its JSON text, served byte for byte). Its
  // "version" and entries are remembered, so a later delta since that version
  // can be answered.
  void publish(std::string manifest_json);
  // The answer to the next full request, or the next delta request.
  void push_full(ManifestStep step);
  void push_delta(ManifestStep step);
  // A game's manifest (served byte for byte, signed like the service's), and
  // the answer to the next request for any game's manifest.
  void publish_game(std::string game, std::string manifest_json);
  void push_game(ManifestStep step);
  // When set, a request without "Authorization: Bearer <token>" is answered 401.
  void require_token(std::optional<std::string> token);

  // The base64 line of the minisign public key that checks the signatures.
  std::string public_key() const;
  // A minisign signature text of `bytes` by the service's key.
  std::string sign(std::string_view bytes) const;

  std::vector<ManifestRequest> log() const;
  void clear_log();

  Response answer(const Request& request);
  Response answer_game(const Request& request);

 private:
  using KeyPair = SigningKey;
  static KeyPair make_key();
  static std::string sign_with(const KeyPair& key, std::string_view bytes);
  // The delta body: what changed since the manifest of `version`.
  std::string delta_since(std::uint64_t version) const;
  // Every manifest route: the token check, the script, the log.
  Response respond(const Request& request, bool game_route);
  // The step's answer, or `body` signed (as the step says) when it scripts none.
  Response scripted_or_signed(const std::optional<ManifestStep>& step, const std::string& body) const;

  mutable std::mutex m_;
  KeyPair key_;
  KeyPair foreign_;
  std::string current_;
  // Per published version: entry id -> (version, sha256).
  std::map<std::uint64_t, std::map<std::string, std::pair<std::string, std::string>>> history_;
  std::uint64_t current_version_ = 0;
  std::map<std::string, std::string> games_;
  std::deque<ManifestStep> full_script_, delta_script_, game_script_;
  std::optional<std::string> token_;
  std::vector<ManifestRequest> log_;
};

}  // namespace kavrel::devcloud::resources
