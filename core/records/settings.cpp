/*
 * Maps the settings records to and from JSON and supplies values for missing fields. Three records
 * are described field by field, with defaults taken from a default-constructed record. The
 * development-recording choice has a hand-written codec: both readers share one template that
 * accepts a boolean or a word, and the writers convert to a helper enum whose codec produces the
 * word. A choice read from a boolean is therefore written back as a word.
 */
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
// Record type and member type are both deduced from the member pointer, so a field entry names
// only the member.
template <class T, class M, M T::*Member>
struct DefaultOf<Member> {
  // The object itself is empty and can sit in a constexpr table. A fresh record is built each time
  // the conversion runs, so no default value is shared between reads.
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
  // The name in this description differs from the C++ type; "Settings" is the name given to
  // EngineSettings below.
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

// The words of the development-recording choice. The choice itself is also read from a
// boolean, so its codec is written out below around this one.
namespace kavrel::records::detail {
// Kept apart from DevRecordingMode so that the word form can use the ordinary enum description
// while the real type has its own codec.
enum class DevRecordingWord { Auto, Off };
}  // namespace kavrel::records::detail

KAVREL_JSON_DECLARE(kavrel::records::detail::DevRecordingWord);

template <>
struct kavrel::json::Describe<kavrel::records::detail::DevRecordingWord> {
  using E = kavrel::records::detail::DevRecordingWord;
  static constexpr std::string_view name = "DevRecordingMode";
  static constexpr std::array words = {word("auto", E::Auto), word("off", E::Off)};
};
KAVREL_JSON_DEFINE(kavrel::records::detail::DevRecordingWord);

namespace kavrel::records::detail {
namespace {

// Any mode other than Auto becomes Off, so a further mode would be written as "off" unless this
// mapping and the one in the reader are extended.
DevRecordingWord word_of(DevRecordingMode mode) {
  return mode == DevRecordingMode::Auto ? DevRecordingWord::Auto : DevRecordingWord::Off;
}

// A template because JSON text and parsed values come through different source types; one body
// keeps the accepted forms the same for both. `out` is assigned only on success, so a failed read
// leaves the caller's value as it was.
template <class Source>
bool read_dev_recording(Source& source, DevRecordingMode& out) {
  json::detail::Kind kind{};
  // The kind is looked at first because a boolean and a word are read by different calls.
  if (!source.peek(kind)) return false;
  if (kind == json::detail::Kind::Bool) {
    bool on = false;
    if (!source.get_bool(on)) return false;
    // `true` means Auto, and `false` means Off.
    out = on ? DevRecordingMode::Auto : DevRecordingMode::Off;
    return true;
  }
  DevRecordingWord word{};
  // Every kind other than a boolean goes to the word codec, whose failure is passed on.
  if (!json::Codec<DevRecordingWord>::read(source, word)) return false;
  out = word == DevRecordingWord::Auto ? DevRecordingMode::Auto : DevRecordingMode::Off;
  return true;
}

}  // namespace
}  // namespace kavrel::records::detail

bool kavrel::json::Codec<kavrel::records::DevRecordingMode>::read(detail::TextSource& source,
                                                                  records::DevRecordingMode& out) {
  return records::detail::read_dev_recording(source, out);
}
bool kavrel::json::Codec<kavrel::records::DevRecordingMode>::read(detail::ValueSource& source,
                                                                  records::DevRecordingMode& out) {
  return records::detail::read_dev_recording(source, out);
}
void kavrel::json::Codec<kavrel::records::DevRecordingMode>::write(detail::TextSink& sink,
                                                                   const records::DevRecordingMode& in) {
  // Writing goes through the word only: a choice that was read from `false` comes out as "off".
  Codec<records::detail::DevRecordingWord>::write(sink, records::detail::word_of(in));
}
void kavrel::json::Codec<kavrel::records::DevRecordingMode>::write_value(Value& out,
                                                                         const records::DevRecordingMode& in) {
  // Uses the same mapping as the text writer, so both outputs carry the same word.
  Codec<records::detail::DevRecordingWord>::write_value(out, records::detail::word_of(in));
}
void kavrel::json::Codec<kavrel::records::DevRecordingMode>::debug(std::string& out,
                                                                   const records::DevRecordingMode& in) {
  Codec<records::detail::DevRecordingWord>::debug(out, records::detail::word_of(in));
}
