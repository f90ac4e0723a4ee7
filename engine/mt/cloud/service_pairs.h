#pragma once
// What the translation service answered for each language pair it was asked, one record per
// engine shared by every cloud client: it translated the pair, or refused it as a pair it has
// no model for. The service publishes no list of its pairs; this is what the language pickers'
// note reads to say before a start whether a pair's lines will be translated by the service.
//
// Pairs are kept per service address (the translation URL: another address is another service)
// and by the languages' primary subtags ("es-MX" is "es"); a pair whose source is not known
// ("auto", blank) is not kept. A later answer replaces an earlier one, so a pair the service
// starts to translate is noted as such. Whether the service answers now is not kept here: the
// service's one memory of that is its ServiceHealth.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace kavrel::mt::cloud {

class ServicePairs {
 public:
  enum class Answer : std::uint8_t { Translated, Refused };
  // At most this many pairs are kept; a new pair beyond them drops the one noted longest ago.
  static constexpr std::size_t kMaxPairs = 256;

  // The engine-wide record.
  static std::shared_ptr<ServicePairs> global();

  // Notes the service's answer for the pair; true when it differs from the one kept.
  bool note(std::string_view service, std::string_view source, std::string_view target, Answer answer);
  // The answer kept for the pair, none when the service was not asked it (or it was not kept).
  std::optional<Answer> answer(std::string_view service, std::string_view source, std::string_view target) const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  struct Kept {
    Answer answer;
    std::uint64_t order;
  };
  static std::optional<Key> key_of(std::string_view service, std::string_view source, std::string_view target);
  mutable std::mutex m_;
  std::map<Key, Kept> kept_;
  std::uint64_t next_ = 0;
};

}  // namespace kavrel::mt::cloud
