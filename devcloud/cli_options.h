// Command line of the kavrel-devcloud executable.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

namespace kavrel::devcloud {

struct CliOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::optional<std::filesystem::path> port_file;
  std::optional<std::filesystem::path> data_dir;
  // A resource catalogue (see resource_catalogue.h) and the secret key file
  // its manifest is signed with; given together.
  std::optional<std::filesystem::path> catalogue_dir;
  std::optional<std::filesystem::path> signing_key;
  // The cloud voice's pace, milliseconds of audio per code point of a text (the
  // server's default when not given).
  std::optional<std::uint32_t> voice_ms_per_point;
  // A voice model folder (scripts/model_convert/piper_sherpa.py) for the cloud voice in
  // place of its tone, and espeak-ng's data folder for it (the server's default when not given).
  std::optional<std::filesystem::path> voice_model;
  std::optional<std::filesystem::path> espeak_data;
  // T5 model folders (see t5_translator.h) whose translations the translation routes answer,
  // one per "--translator", in order.
  std::vector<std::filesystem::path> translator_dirs;
  // A SmolLM3 GGUF folder (see upgrader.h) for the upgrade route and the pairs no translator serves.
  std::optional<std::filesystem::path> upgrader_dir;
  // "--no-echo": a text that no model translates is refused, not echoed in upper case.
  bool no_echo = false;
  bool help = false;
};

// Reads the arguments after the program name. Flags take their value as the next
// argument or after "=" ("--port 0", "--port=0"). The error text names the flag.
std::expected<CliOptions, std::string> parse_cli(std::span<const std::string_view> args);

// The usage text printed for "--help" and after a usage error.
std::string_view cli_usage();

}  // namespace kavrel::devcloud
