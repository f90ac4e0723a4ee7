/*
 * Turns the program's arguments into a CliOptions, or into one error text at the first argument
 * that cannot be used. Parsing is a single pass from left to right: an argument is split at its
 * "=", matched against the flags that take no value, then against a table of those that need one,
 * and the value is converted and stored. Flags that depend on each other are checked after the
 * pass, so their order on the command line is free. Paths are stored without being opened, and the
 * usage text is returned for the caller to print.
 */
#include "devcloud/cli_options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>

#include "devcloud/voice_gateway.h"

namespace kavrel::devcloud {

// Kept in step with parse_cli by hand: a new flag has to be written in here too, and the 200 given
// for --voice-pace is plain text, while the parser takes its limit from
// voice_gateway::kMaxMsPerPoint. The view points at a string literal, so it stays valid for the
// whole run.
std::string_view cli_usage() {
  return "usage: kavrel-devcloud [--host 127.0.0.1] [--port N] [--tls-cert FILE --tls-key FILE]\n"
         "                       [--port-file FILE] [--data DIR]\n"
         "                       [--catalogue DIR --signing-key FILE] [--voice-pace MS]\n"
         "                       [--voice-model DIR [--espeak-data DIR]]\n"
         "                       [--translator DIR ...] [--upgrader DIR] [--no-echo]\n"
         "  --host       loopback address to listen on (default 127.0.0.1)\n"
         "  --port       port to listen on; 0 picks a free one (default 0)\n"
         "  --tls-cert   PEM certificate chain; with --tls-key, serve HTTPS/WSS\n"
         "  --tls-key    PEM private key\n"
         "  --port-file  write the bound port to FILE once listening\n"
         "  --data       folder with routes.json answers\n"
         "  --catalogue  folder made by scripts/make-catalogue: serve its signed\n"
         "               resource manifest and downloads\n"
         "  --signing-key  secret key file made by scripts/make-signing-key\n"
         "  --voice-pace milliseconds of cloud-voice audio per character of a\n"
         "               sentence, 1 to 200 (default 10)\n"
         "  --voice-model  folder with a Piper voice converted for sherpa-onnx\n"
         "               (model.onnx, tokens.txt): the cloud voice speaks with it\n"
         "               instead of its tone\n"
         "  --espeak-data  espeak-ng's data folder for the voice model\n"
         "               (default /usr/lib/x86_64-linux-gnu/espeak-ng-data)\n"
         "  --translator folder with a T5 model converted for ONNX Runtime: the\n"
         "               translation routes answer its translations (the pairs its\n"
         "               config.json names; other pairs keep the stand-in's); given\n"
         "               again, another model for other pairs (into English, say)\n"
         "  --upgrader   folder with a SmolLM3 GGUF (scripts/fetch-models path\n"
         "               smollm3-3b): the upgrade route answers its better\n"
         "               translation, and it translates the pairs among English,\n"
         "               French, Spanish, German, Italian and Portuguese that no\n"
         "               --translator serves\n"
         "  --no-echo    refuse a text that no model translates instead of answering\n"
         "               the stand-in's upper-cased echo\n";
}

// A flag given twice keeps its last value, except --translator, which collects them all. On an
// error the options read so far are dropped.
std::expected<CliOptions, std::string> parse_cli(std::span<const std::string_view> args) {
  CliOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inline_value;
    // Only an argument starting with "--" is split, and at its first "=": "--data=a=b" gives the
    // flag "--data" and the value "a=b", while "-h=x" stays whole and is refused as unknown.
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Help does not end the pass: a bad argument after it still fails the whole call, and so do
    // the pair checks at the end.
    if (flag == "--help" || flag == "-h") {
      if (inline_value) return std::unexpected("--help takes no value");
      o.help = true;
      continue;
    }
    if (flag == "--no-echo") {
      if (inline_value) return std::unexpected("--no-echo takes no value");
      o.no_echo = true;
      continue;
    }
    // A name listed here also needs a branch in the chain below, whose last else stores whatever
    // is left as --data; a flag added to this table alone would overwrite data_dir.
    static constexpr std::string_view kValueFlags[] = {"--host",    "--port",      "--tls-cert",
                                                       "--tls-key", "--port-file", "--data",
                                                       "--catalogue", "--signing-key", "--voice-pace",
                                                       "--voice-model", "--espeak-data", "--translator",
                                                       "--upgrader"};
    if (std::find(std::begin(kValueFlags), std::end(kValueFlags), flag) == std::end(kValueFlags)) {
      return std::unexpected("unknown argument \"" + std::string(args[i]) + "\"");
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else {
      if (i + 1 >= args.size()) return std::unexpected(std::string(flag) + " needs a value");
      // Stepping i past the value keeps the loop from reading it as the next flag.
      value = args[++i];
    }
    // Catches "--port=" as well as an empty argument after the flag, so the branches below have at
    // least one character to work on.
    if (value.empty()) return std::unexpected(std::string(flag) + " needs a value");

    if (flag == "--host") {
      o.host = std::string(value);
    } else if (flag == "--port") {
      unsigned port = 0;
      // from_chars stops at the first character that is not a digit, hence the test of the end
      // pointer: "80x" parses as 80 with "x" left over and is refused. 70000 fits an unsigned and
      // is caught by the range test, which also keeps the cast to 16 bits lossless.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc{} || end != value.data() + value.size() || port > 65535) {
        return std::unexpected("--port must be a number from 0 to 65535, not \"" + std::string(value) + "\"");
      }
      o.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--tls-cert") {
      o.tls_cert = std::filesystem::path(value);
    } else if (flag == "--tls-key") {
      o.tls_key = std::filesystem::path(value);
    } else if (flag == "--port-file") {
      o.port_file = std::filesystem::path(value);
    } else if (flag == "--catalogue") {
      o.catalogue_dir = std::filesystem::path(value);
    } else if (flag == "--signing-key") {
      o.signing_key = std::filesystem::path(value);
    } else if (flag == "--voice-pace") {
      unsigned ms = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // The same whole-text parse as for --port, but here 0 is out of range.
      if (ec != std::errc{} || end != value.data() + value.size() || ms < 1 || ms > voice_gateway::kMaxMsPerPoint) {
        return std::unexpected("--voice-pace must be a number from 1 to " + std::to_string(voice_gateway::kMaxMsPerPoint) +
                               ", not \"" + std::string(value) + "\"");
      }
      o.voice_ms_per_point = ms;
    } else if (flag == "--voice-model") {
      o.voice_model = std::filesystem::path(value);
    } else if (flag == "--espeak-data") {
      o.espeak_data = std::filesystem::path(value);
    } else if (flag == "--translator") {
      o.translator_dirs.emplace_back(value);
    } else if (flag == "--upgrader") {
      o.upgrader_dir = std::filesystem::path(value);
    } else {
      o.data_dir = std::filesystem::path(value);
    }
  }
  // The two sides differ exactly when one flag of the pair is missing; both or neither pass.
  if (o.tls_cert.has_value() != o.tls_key.has_value()) {
    return std::unexpected("--tls-cert and --tls-key go together");
  }
  if (o.catalogue_dir.has_value() != o.signing_key.has_value()) {
    return std::unexpected("--catalogue and --signing-key go together");
  }
  // One-way, unlike the pairs above: a voice model may come without --espeak-data.
  if (o.espeak_data && !o.voice_model) {
    return std::unexpected("--espeak-data goes with --voice-model");
  }
  return o;
}

}  // namespace kavrel::devcloud
