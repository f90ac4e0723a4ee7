/*
 * Picks the links of the application's scheme out of command-line arguments and hands later ones
 * to an emitter as one JSON event. The constructor and deliver use the same filter: the
 * constructor stores its result for launch_urls and emits nothing, while deliver emits and stores
 * nothing.
 */
#include "platform/shell/deep_link/deep_links.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kavrel::platform::shell {
namespace {

constexpr std::size_t kMaxLinkBytes = 8192;

bool is_scheme_url(std::string_view arg) {
  // The scheme has 6 characters, so "kavrel:" (7 bytes) is refused and "kavrel:x" (8) is the
  // shortest link. This check also keeps the indexing below in bounds.
  if (arg.size() <= kDeepLinkScheme.size() + 1 || arg.size() > kMaxLinkBytes) return false;
  for (std::size_t i = 0; i < kDeepLinkScheme.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDeepLinkScheme[i]) return false;
  }
  if (arg[kDeepLinkScheme.size()] != ':') return false;
  return std::none_of(arg.begin(), arg.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::vector<std::string> scheme_urls(const std::vector<std::string>& args) {
  std::vector<std::string> urls;
  for (const auto& a : args)
    if (is_scheme_url(a)) urls.push_back(a);
  return urls;
}

std::string url_list_json(const std::vector<std::string>& urls) {
  // Invalid UTF-8 is replaced, never refused: a link is passed on as far as it can be.
  return nlohmann::json(urls).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

DeepLinks::DeepLinks(const std::vector<std::string>& launch_args, EventEmitter emit)
    : launch_urls_(scheme_urls(launch_args)), emit_(std::move(emit)) {}

std::vector<std::string> DeepLinks::launch_urls() const { return launch_urls_; }

bool DeepLinks::deliver(const std::vector<std::string>& args) {
  auto urls = scheme_urls(args);
  if (urls.empty()) return false;
  // The emitter runs with this mutex held, so it must not call deliver on the same object.
  std::lock_guard lock(emit_mutex_);
  if (emit_) emit_(kDeepLinkEvent, url_list_json(urls));
  return true;
}

}  // namespace kavrel::platform::shell
