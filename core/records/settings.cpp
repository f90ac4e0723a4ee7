#include "core/records/settings.h"

#include "core/json/record.h"
#include "core/lang/default_languages.h"

namespace kavrel::records {

std::vector<std::string> Settings::default_enabled_languages() {
  return session::default_enabled_languages();
}

namespace {
// A missing field reads as the value the member has in a default-constructed
// record, so each default is written once, in the header.
template <auto Member>
struct DefaultOf;
template <class T, class M, M T::*Member>
struct DefaultOf<Member> {
  operator M() const { return T{}.*Member; }
};
}  // namespace

}  // namespace kavrel::records

namespace kavrel::cloud {

std::vector<std::string> default_domains() { return {"gaming", "general"}; }

}  // namespace kavrel::cloud

template <>
struct kavrel::json::Describe<kavrel::records::Settings> {
  using T = kavrel::records::Settings;
  template <auto M>
  using DefaultOf = kavrel::records::DefaultOf<M>;
  static constexpr std::string_view name = "LanguageSettings";
  static constexpr auto fields = std::tuple{
      field("native", &T::native).defaulted(DefaultOf<&T::native>{}),
      field("mic_language", &T::mic_language).defaulted(DefaultOf<&T::mic_language>{}),
      field("desktop_language", &T::desktop_language).defaulted(DefaultOf<&T::desktop_language>{}),
      field("enabled_languages", &T::enabled_languages).defaulted(DefaultOf<&T::enabled_languages>{}),
      field("recognition_languages", &T::recognition_languages).defaulted(DefaultOf<&T::recognition_languages>{}),
      field("multi_language_enabled", &T::multi_language_enabled).defaulted(DefaultOf<&T::multi_language_enabled>{}),
      field("conversation_mode", &T::conversation_mode).defaulted(DefaultOf<&T::conversation_mode>{}),
  };
};
KAVREL_JSON_DEFINE(kavrel::records::Settings);

template <>
struct kavrel::json::Describe<kavrel::records::ModelSettings> {
  using T = kavrel::records::ModelSettings;
  template <auto M>
  using DefaultOf = kavrel::records::DefaultOf<M>;
  static constexpr std::string_view name = "ModelSettings";
  static constexpr auto fields = std::tuple{
      field("asr_mode", &T::asr_mode).defaulted(DefaultOf<&T::asr_mode>{}),
      field("asr_backend", &T::asr_backend).defaulted(DefaultOf<&T::asr_backend>{}),
      field("asr_model_id", &T::asr_model_id).defaulted(DefaultOf<&T::asr_model_id>{}),
      field("mt_model_id", &T::mt_model_id).defaulted(DefaultOf<&T::mt_model_id>{}),
  };
};
KAVREL_JSON_DEFINE(kavrel::records::ModelSettings);

template <>
struct kavrel::json::Describe<kavrel::records::EngineSettings> {
  using T = kavrel::records::EngineSettings;
  template <auto M>
  using DefaultOf = kavrel::records::DefaultOf<M>;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field("languages", &T::languages).defaulted(DefaultOf<&T::languages>{}),
      field("models", &T::models).defaulted(DefaultOf<&T::models>{}),
  };
};
KAVREL_JSON_DEFINE(kavrel::records::EngineSettings);
