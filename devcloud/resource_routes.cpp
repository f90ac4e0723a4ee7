/*
 * Keeps the current manifest, an entry history per published version and the games' manifests, and
 * answers requests from them. Both route handlers meet in respond, which checks the token, takes
 * one scripted step and picks the body; scripted_or_signed then builds the reply, and the outcome
 * goes to the log. One mutex guards this state, and delta_since and scripted_or_signed expect the
 * caller to hold it. The keys are filled in by install before the routes exist and do not change
 * afterwards.
 */
#include "devcloud/resource_routes.h"

#include <sodium.h>

#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::resources {

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length libsodium computes counts the terminating NUL, so the string is cut back to its
  // text. A 42-byte public key record gets a buffer of 57 characters and ends up with 56.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

Response text_answer(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

std::optional<std::uint64_t> since_version(std::string_view query) {
  constexpr std::string_view kName = "since_version=";
  auto at = query.find(kName);
  // A match must start the query or follow '&', so old_since_version=3 is not taken for this
  // parameter.
  if (at == std::string_view::npos || (at != 0 && query[at - 1] != '&')) return std::nullopt;
  std::string_view v = query.substr(at + kName.size());
  v = v.substr(0, v.find('&'));
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The digits must fill the whole value: 7 is accepted, while an empty value, 7a or a number past
  // 64 bits gives nothing, and respond then treats the request as one for the full manifest.
  if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

ManifestService::KeyPair ManifestService::make_key() {
  // libsodium has to be started before its random generator and key functions are used; starting
  // it again later does no harm.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  KeyPair k;
  k.key_id.resize(8);
  k.pk.resize(crypto_sign_PUBLICKEYBYTES);
  k.sk.resize(crypto_sign_SECRETKEYBYTES);
  randombytes_buf(k.key_id.data(), k.key_id.size());
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(k.pk.data()), reinterpret_cast<unsigned char*>(k.sk.data()));
  return k;
}

std::string ManifestService::sign_with(const KeyPair& key, std::string_view bytes) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       reinterpret_cast<const unsigned char*>(key.sk.data()));
  const std::string trusted = "resource manifest";
  // The second signature covers the first one together with the comment text, so neither can be
  // exchanged without the check failing. The first comment line is covered by neither signature.
  std::string global_msg = sig + trusted;
  std::string global(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(global.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                       reinterpret_cast<const unsigned char*>(key.sk.data()));
  // "Ed" marks a signature over the bytes themselves, not over their hash. Tag, key id and
  // signature make 2 + 8 + 64 = 74 bytes, which is 100 base64 characters.
  return "untrusted comment: signature from the development service\n" + base64("Ed" + key.key_id + sig) +
         "\ntrusted comment: " + trusted + "\n" + base64(global) + "\n";
}

std::expected<SigningKey, std::string> read_signing_key(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (sodium_init() < 0) return std::unexpected("libsodium could not start");
  std::string raw(text.size(), '\0');
  std::size_t length = 0;
  if (text.empty() || sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), text.data(),
                                        text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected("the signing key is not one line of base64");
  raw.resize(length);
  // 2 + 8 + 32 + 32 = 74 bytes: the seed starts at offset 10 and the public key at offset 42.
  constexpr std::size_t kSize = 2 + 8 + crypto_sign_SEEDBYTES + crypto_sign_PUBLICKEYBYTES;
  if (raw.size() != kSize || !raw.starts_with("Ed")) {
    sodium_memzero(raw.data(), raw.size());
    return std::unexpected("the signing key is not \"Ed\", a key id, an Ed25519 seed and its public key (" +
                           std::to_string(kSize) + " bytes)");
  }
  SigningKey key;
  key.key_id = raw.substr(2, 8);
  key.pk.resize(crypto_sign_PUBLICKEYBYTES);
  key.sk.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(key.pk.data()),
                           reinterpret_cast<unsigned char*>(key.sk.data()),
                           reinterpret_cast<const unsigned char*>(raw.data() + 10));
  // The public key is derived again from the seed and compared with the stored one, so a damaged
  // file is refused here instead of yielding signatures that do not verify.
  const bool halves_match = raw.compare(10 + crypto_sign_SEEDBYTES, crypto_sign_PUBLICKEYBYTES, key.pk) == 0;
  sodium_memzero(raw.data(), raw.size());
  if (!halves_match) return std::unexpected("the signing key's seed does not give its public key");
  return key;
}

// Both handlers hold the shared pointer, so the service lives as long as the server keeps them,
// even if the caller lets go of its own. The keys are set first because a handler can run on
// another thread once its route is added.
std::shared_ptr<ManifestService> ManifestService::install(Server& server, std::optional<SigningKey> key) {
  auto service = std::shared_ptr<ManifestService>(new ManifestService());
  service->key_ = key ? std::move(*key) : make_key();
  service->foreign_ = make_key();
  server.route("GET", std::string(kManifestPath), [service](const Request& r) { return service->answer(r); });
  server.route("GET", std::string(kManifestPath) + "/game/{game}",
               [service](const Request& r) { return service->answer_game(r); });
  return service;
}

void ManifestService::publish(std::string manifest_json) {
  // Parsing comes before the lock and before a member changes: text that is not JSON throws and
  // leaves the earlier manifest in service.
  auto doc = nlohmann::json::parse(manifest_json);
  std::map<std::string, std::pair<std::string, std::string>> entries;
  if (doc.contains("resources") && doc["resources"].is_object())
    for (const auto& [id, entry] : doc["resources"].items())
      entries[id] = {entry.value("version", std::string()), entry.value("sha256", std::string())};
  const auto version = doc.value("version", std::uint64_t{0});
  std::lock_guard lock(m_);
  current_ = std::move(manifest_json);
  current_version_ = version;
  // Publishing a version number again replaces its entries; a manifest without a version is filed
  // under 0.
  history_[version] = std::move(entries);
}

void ManifestService::push_full(ManifestStep step) {
  std::lock_guard lock(m_);
  full_script_.push_back(std::move(step));
}

void ManifestService::push_delta(ManifestStep step) {
  std::lock_guard lock(m_);
  delta_script_.push_back(std::move(step));
}

void ManifestService::publish_game(std::string game, std::string manifest_json) {
  std::lock_guard lock(m_);
  games_[std::move(game)] = std::move(manifest_json);
}

void ManifestService::push_game(ManifestStep step) {
  std::lock_guard lock(m_);
  game_script_.push_back(std::move(step));
}

void ManifestService::require_token(std::optional<std::string> token) {
  std::lock_guard lock(m_);
  token_ = std::move(token);
}

std::string ManifestService::public_key() const {
  std::lock_guard lock(m_);
  return base64("Ed" + key_.key_id + key_.pk);
}

std::string ManifestService::sign(std::string_view bytes) const {
  std::lock_guard lock(m_);
  return sign_with(key_, bytes);
}

std::vector<ManifestRequest> ManifestService::log() const {
  std::lock_guard lock(m_);
  return log_;
}

void ManifestService::clear_log() {
  std::lock_guard lock(m_);
  log_.clear();
}

// What changed between the manifest of `version` and the current one; an
// unknown version reports every current entry as added.
std::string ManifestService::delta_since(std::uint64_t version) const {
  // Runs under the lock that respond holds; m_ is not recursive, so it must not be locked here. If
  // version 1 had a and b, and version 2 has a with another sha256 plus c, then since 1 gives
  // added c, updated a and removed b.
  nlohmann::json added = nlohmann::json::array(), updated = nlohmann::json::array(),
                 removed = nlohmann::json::array();
  static const std::map<std::string, std::pair<std::string, std::string>> kNone;
  auto now_it = history_.find(current_version_);
  const auto& now = now_it == history_.end() ? kNone : now_it->second;
  auto then_it = history_.find(version);
  const auto& then = then_it == history_.end() ? kNone : then_it->second;
  for (const auto& [id, v] : now) {
    auto old = then.find(id);
    if (old == then.end())
      added.push_back(id);
    else if (old->second != v)
      updated.push_back(id);
  }
  for (const auto& [id, v] : then)
    if (!now.contains(id)) removed.push_back(id);
  return nlohmann::json{{"added", added}, {"updated", updated}, {"removed", removed}}.dump();
}

Response ManifestService::answer(const Request& request) { return respond(request, false); }

Response ManifestService::answer_game(const Request& request) { return respond(request, true); }

Response ManifestService::respond(const Request& request, bool game_route) {
  std::lock_guard lock(m_);
  ManifestRequest seen{request.target, request.header("Authorization"), request.header("Accept"), 0};
  auto finish = [&](Response r) {
    seen.status = r.drop ? 0 : r.status;
    log_.push_back(seen);
    return r;
  };
  // Refused before a script is touched, so a request with a wrong token does not use up a step.
  if (token_ && seen.authorization != "Bearer " + *token_)
    return finish(text_answer(401, R"({"error":"unauthorized"})"));

  const auto since = game_route ? std::nullopt : since_version(request.query);
  auto& script = game_route ? game_script_ : since ? delta_script_ : full_script_;
  std::optional<ManifestStep> step;
  if (!script.empty()) {
    step = std::move(script.front());
    script.pop_front();
  }
  // A step with a status or a drop brings its own answer and needs no manifest. The other flags
  // alter the ordinary answer, so without one the 404 still applies, and the step is used up.
  const bool scripted_answer = step && (step->drop || step->status);
  if (game_route) {
    auto game = request.params.find("game");
    auto body = game == request.params.end() ? games_.end() : games_.find(game->second);
    if (body == games_.end() && !scripted_answer)
      return finish(text_answer(404, R"({"error":"no manifest for this game"})"));
    return finish(scripted_or_signed(step, body == games_.end() ? std::string() : body->second));
  }
  // Deltas are signed as the manifest is.
  if (since && !scripted_answer) return finish(scripted_or_signed(step, delta_since(*since)));
  if (!since && current_.empty() && !scripted_answer)
    return finish(text_answer(404, R"({"error":"no manifest published"})"));
  return finish(scripted_or_signed(step, current_));
}

Response ManifestService::scripted_or_signed(const std::optional<ManifestStep>& step, const std::string& body) const {
  if (step && step->drop) {
    Response r;
    r.drop = true;
    return r;
  }
  const bool scripted = step && step->status;
  Response r = scripted ? text_answer(*step->status, step->body) : text_answer(200, body);
  if (scripted) {
    // The signature text spans several lines, which a header value cannot, hence the second base64
    // around it.
    if (step->signed_body) r.headers.emplace_back(std::string(kSignatureHeader), base64(sign_with(key_, r.body)));
    return r;
  }
  if (!step || !step->no_signature)
    r.headers.emplace_back(std::string(kSignatureHeader),
                           base64(sign_with(step && step->foreign_signature ? foreign_ : key_, body)));
  // Done after signing, so the signature still belongs to the unaltered body. The lowest bit of
  // the middle byte flips and the length stays: in a 5-byte body that is byte 2, and a '4' there
  // becomes '5'.
  if (step && step->tampered_body && !r.body.empty()) r.body[r.body.size() / 2] ^= 0x01;
  return r;
}

}  // namespace kavrel::devcloud::resources
