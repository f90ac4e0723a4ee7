#pragma once
// Scripting the devices the capture tests use on the scripted host.
#include <optional>
#include <string>

#include "platform/audio/fake_host.h"

namespace kavrel::audio::capture::test {

namespace pa = platform::audio;

// An input that runs only in `config`; `build_error` makes every stream on it fail to build.
inline void add_input(pa::FakeHost& host, std::string id, std::string name, pa::StreamConfig config,
                      bool monitor = false, std::optional<pa::LayerError> build_error = std::nullopt) {
  pa::FakeDeviceSpec spec;
  spec.id = std::move(id);
  spec.name = std::move(name);
  spec.is_monitor = monitor;
  spec.configs = {{config.channels, config.sample_rate, config.sample_rate, config.format}};
  spec.default_config = config;
  spec.build_error = std::move(build_error);
  host.add_device(std::move(spec));
}

// An output (48 kHz stereo) and its monitor "<id>.monitor", named "Monitor of <name>".
inline void add_output(pa::FakeHost& host, const std::string& id, const std::string& name) {
  pa::FakeDeviceSpec out;
  out.id = id;
  out.name = name;
  out.input = false;
  out.configs = {{2, 48000, 48000, pa::SampleFormat::F32}};
  out.default_config = pa::StreamConfig{2, 48000, pa::SampleFormat::F32, std::nullopt};
  host.add_device(std::move(out));
  add_input(host, id + ".monitor", "Monitor of " + name, {2, 48000, pa::SampleFormat::F32, std::nullopt}, true);
}

// "Locked Microphone" (id "locked"), which the server refuses to open.
inline void add_locked_input(pa::FakeHost& host) {
  add_input(host, "locked", "Locked Microphone", {1, 16000, pa::SampleFormat::F32, std::nullopt}, false,
            pa::LayerError{pa::LayerError::Kind::AccessDenied, "Access denied"});
}

}  // namespace kavrel::audio::capture::test
