#pragma once
// A scripted audio host for tests: devices are added and removed by the test,
// input streams receive the blocks the test pushes (on the test's thread),
// output streams are pulled by the test, stream errors and change notices are
// raised on demand.

#include <map>
#include <mutex>

#include "platform/audio/audio_host.h"

namespace kavrel::platform::audio {

struct FakeDeviceSpec {
  std::string id;
  std::string name;
  bool input = true;
  bool is_monitor = false;
  std::vector<ConfigRange> configs;   // input configs for inputs, output configs for outputs
  std::optional<StreamConfig> default_config;
  // Building a stream on this device fails with this error.
  std::optional<LayerError> build_error;
};

// An output device whose one configuration, also its default, is `channels` at `rate` in `format`.
FakeDeviceSpec fake_output(std::string id, std::string name, std::uint16_t channels, std::uint32_t rate,
                           SampleFormat format = SampleFormat::F32);

class FakeHost final : public Host, public std::enable_shared_from_this<FakeHost> {
 public:
  std::string_view name() const override { return "fake"; }
  std::expected<std::vector<std::shared_ptr<Device>>, LayerError> devices() override;
  std::expected<std::vector<std::shared_ptr<Device>>, LayerError> input_devices() override;
  std::expected<std::vector<std::shared_ptr<Device>>, LayerError> output_devices() override;
  std::shared_ptr<Device> default_input_device() override;
  std::shared_ptr<Device> default_output_device() override;
  std::shared_ptr<Device> default_output_monitor() override;
  std::expected<std::unique_ptr<Subscription>, LayerError> subscribe(ChangeCallback callback) override;

  // ---- scripting ----
  // Adds (or replaces) a device and sends Added.
  void add_device(FakeDeviceSpec spec);
  // Removes a device: its open streams get DeviceNotAvailable, then Removed is sent.
  void remove_device(const std::string& id);
  // Sets the defaults (empty: none) and sends DefaultsChanged.
  void set_defaults(std::string input_id, std::string output_id);
  // Every device query fails with this error until cleared.
  void fail_listing(std::optional<LayerError> error);
  // Pushes one block to every playing input stream of the device; answers how many received it.
  std::size_t push(const std::string& device_id, const InputBlock& block);
  // Pulls `frames` frames from every playing output stream of the device (interleaved, per stream).
  std::vector<std::vector<float>> pull(const std::string& device_id, std::size_t frames);
  // Raises a stream error on every open stream of the device.
  void fail_streams(const std::string& device_id, const LayerError& error);
  // Open streams of a device (playing or not) and the configs they were built with.
  std::vector<StreamConfig> open_streams(const std::string& device_id) const;

  struct StreamSlot;  // shared with the streams

 private:
  friend class FakeDevice;
  void notify(const DeviceChange& change);
  std::expected<std::unique_ptr<Stream>, LayerError> build(const std::string& device_id, const StreamConfig& config,
                                                          InputCallback in, OutputCallback out, ErrorCallback error);
  std::shared_ptr<Device> find(const std::string& id);

  mutable std::recursive_mutex lock_;
  std::vector<FakeDeviceSpec> specs_;
  std::string default_input_;
  std::string default_output_;
  std::optional<LayerError> listing_error_;
  std::vector<std::weak_ptr<StreamSlot>> streams_;
  std::map<std::uint64_t, ChangeCallback> subscribers_;
  std::uint64_t next_subscriber_ = 1;
};

}  // namespace kavrel::platform::audio
