#include "engine/ocr/chat/chat_profiles.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/runtime.h"
#include "core/text/utf8.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/resource_manager.h"
#include "engine/resources/resource_manager_core.h"

namespace kavrel::ocr {

namespace fs = std::filesystem;

namespace chat_profiles {

std::optional<std::string> resource_id(std::string_view game) {
  if (game.empty() || game.size() > 64) return std::nullopt;
  for (char c : game)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  return "ocr_chat/" + std::string(game);
}

std::optional<fs::path> installed_pack_file(const fs::path& packs_dir, std::string_view id) {
  const auto slot = resources::pack_slot_key(id);
  if (!slot || slot->kind != ops::PackSlotKind::OcrChat) return std::nullopt;
  if (!resources::packs::installed_pack_dir(packs_dir, id)) return std::nullopt;
  auto folder =
      resources::packs::pack_folder(packs_dir, ops::PackSlotKind::OcrChat, slot->game, std::nullopt, "chat.json");
  if (!folder) return std::nullopt;
  return *folder / "chat.json";
}

bool has_profile_file(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "chat.json", ec);
}

std::expected<SharedChatGrammar, std::string> read_profile_file(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > chat_grammar::kMaxProfileBytes)
    return std::unexpected("chat profile is " + std::to_string(size) + " bytes");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("the chat profile could not be opened"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("the chat profile could not be read"));
  if (const std::size_t bad = text::find_invalid_utf8(text); bad != std::string::npos)
    return std::unexpected("stream did not contain valid UTF-8 (byte " + std::to_string(bad) + ")");
  return chat_grammar::parse_profile(text);
}

}  // namespace chat_profiles

ChatProfiles::ChatProfiles(std::optional<fs::path> packs_dir, Clock clock)
    : packs_dir_(std::move(packs_dir)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      generic_(chat_grammar::generic()) {}

std::shared_ptr<ChatProfiles> ChatProfiles::create(std::optional<fs::path> packs_dir, Clock clock) {
  return std::shared_ptr<ChatProfiles>(new ChatProfiles(std::move(packs_dir), std::move(clock)));
}

SharedChatGrammar ChatProfiles::grammar_for(const std::optional<std::string>& game) const {
  if (!game) return generic_;
  std::lock_guard lock(cache_m_);
  auto it = cache_.find(*game);
  if (it != cache_.end())
    if (const auto* loaded = std::get_if<Loaded>(&it->second)) return loaded->grammar;
  return generic_;
}

std::optional<ChatProfiles::Entry> ChatProfiles::entry(std::string_view game) const {
  std::lock_guard lock(cache_m_);
  auto it = cache_.find(game);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void ChatProfiles::refresh(runtime::Runtime* rt, std::shared_ptr<resources::ResourceManager> resources,
                           std::string_view game) {
  auto id = chat_profiles::resource_id(game);
  if (!id) return;
  {
    std::lock_guard cache_lock(cache_m_);
    const std::uint64_t gen = resources::packs::chat_generation(game);
    std::lock_guard generation_lock(generation_m_);
    auto last_it = generations_.find(game);
    const std::uint64_t last = last_it == generations_.end() ? 0 : last_it->second;
    auto it = cache_.find(game);
    if (it != cache_.end()) {
      if (std::holds_alternative<Loading>(it->second)) return;
      if (std::holds_alternative<Loaded>(it->second) && gen == last) return;
      if (const auto* failed = std::get_if<Failed>(&it->second); failed && gen == last &&
                                                                  clock_() - failed->at < kRetryAfter)
        return;
    }
    if (gen != 0) generations_.insert_or_assign(std::string(game), gen);
    if (it == cache_.end()) {
      cache_.emplace(std::string(game), Loading{});
    } else if (!std::holds_alternative<Loaded>(it->second)) {
      it->second = Loading{};
    }
  }
  if (!rt) {
    std::lock_guard cache_lock(cache_m_);
    cache_.insert_or_assign(std::string(game), Failed{clock_()});
    return;
  }
  rt->spawn(load(shared_from_this(), rt, std::move(resources), std::move(*id), std::string(game))).detach();
}

void ChatProfiles::settle(const std::string& game, Entry outcome) {
  std::lock_guard lock(cache_m_);
  auto it = cache_.find(game);
  if (std::holds_alternative<Failed>(outcome) && it != cache_.end() && std::holds_alternative<Loaded>(it->second))
    return;
  cache_.insert_or_assign(game, std::move(outcome));
}

boost::asio::awaitable<void> ChatProfiles::load(std::shared_ptr<ChatProfiles> self, runtime::Runtime* rt,
                                                std::shared_ptr<resources::ResourceManager> resources,
                                                std::string resource_id, std::string game) {
  // A grammar, an error text, or (none) a failure without text.
  std::optional<std::expected<SharedChatGrammar, std::string>> outcome;

  std::optional<fs::path> pack_file;
  if (self->packs_dir_) {
    // Named first: g++ 12 destroys temporaries of a co_await expression twice.
    auto look_up = [dir = *self->packs_dir_, id = resource_id] { return chat_profiles::installed_pack_file(dir, id); };
    auto looking = runtime::run_blocking(*rt, std::move(look_up));
    auto found = co_await std::move(looking);
    if (found) pack_file = std::move(*found);
  }

  std::optional<fs::path> to_read = pack_file;
  if (!pack_file) {
    if (resources) {
      resources::AcquireRequest request;
      request.id = resource_id;
      request.stall_timeout = kAcquireWait;
      request.queue_wait_cap = kAcquireWait;
      request.ready = [](const fs::path& folder) { return chat_profiles::has_profile_file(folder); };
      auto acquiring = resources->acquire(std::move(request));
      auto acquired = co_await std::move(acquiring);
      if (acquired) {
        to_read = *acquired / "chat.json";
      } else if (acquired.error().kind != resources::AcquireError::Kind::NotFoundInManifest) {
        outcome = std::unexpected(acquired.error().fmt());
      }
    } else {
      outcome = std::unexpected(std::string(resources::kResourcesNotAvailableText));
    }
  }
  if (to_read) {
    auto read_file = [path = *to_read] { return chat_profiles::read_profile_file(path); };
    auto reading = runtime::run_blocking(*rt, std::move(read_file));
    auto read = co_await std::move(reading);
    if (read) {
      outcome = std::move(*read);
    } else {
      outcome = std::unexpected(read.error().message);
    }
  }

  if (outcome && *outcome) {
    KLOG_INFO("[Auto OCR] Chat profile ready: chat rows read with this game's tags and notices (game={})", game);
    self->settle(game, Loaded{std::move(**outcome)});
  } else {
    if (outcome)
      KLOG_WARN("[Auto OCR] Chat profile unavailable; generic chat grammar (game={}, error={})", game, outcome->error());
    self->settle(game, Failed{self->clock_()});
  }
}

}  // namespace kavrel::ocr
