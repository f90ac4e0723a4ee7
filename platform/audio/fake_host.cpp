/*
 * Implements an in-memory audio host whose devices are plain records and whose streams are slots
 * of callbacks. The host holds weak references to the slots while each stream object owns its
 * slot, so a dropped stream vanishes from the host's view by itself. One recursive mutex guards
 * the records and the slots. Methods that call client callbacks first collect their targets under
 * that mutex and call them after releasing it, on the caller's thread. A device must be added
 * before a stream can be built on it, and a stream must be set playing before push or pull reaches
 * it.
 */
#include "platform/audio/fake_host.h"

#include <algorithm>

namespace kavrel::platform::audio {

// State of one stream, owned by its FakeStream and seen by the host through a weak_ptr. A device
// fills at most one of in and out; push and pull skip a slot whose callback of their kind is
// empty.
struct FakeHost::StreamSlot {
  std::string device_id;
  StreamConfig config;
  InputCallback in;
  OutputCallback out;
  ErrorCallback error;
  bool playing = false;
  // Set by the stream's destructor. A push under way may still hold the slot at that moment, so a
  // weak_ptr that locks does not alone mean that the stream is open.
  bool closed = false;
};

namespace {

class FakeStream final : public Stream {
 public:
  // The mutex is the host's own, held by reference, so the host has to outlive the stream.
  FakeStream(std::shared_ptr<FakeHost::StreamSlot> slot, std::recursive_mutex& lock)
      : slot_(std::move(slot)), lock_(lock) {}
  ~FakeStream() override {
    std::lock_guard g(lock_);
    slot_->closed = true;
    slot_->playing = false;
  }
  std::expected<void, LayerError> play() override {
    std::lock_guard g(lock_);
    if (slot_->closed) return std::unexpected(LayerError{LayerError::Kind::DeviceNotAvailable, "stream closed"});
    slot_->playing = true;
    return {};
  }
  std::expected<void, LayerError> pause() override {
    std::lock_guard g(lock_);
    slot_->playing = false;
    return {};
  }
  const StreamConfig& config() const override { return slot_->config; }

 private:
  std::shared_ptr<FakeHost::StreamSlot> slot_;
  std::recursive_mutex& lock_;
};

}  // namespace

// A snapshot of one spec, copied when the device was looked up, so replacing the device later does
// not alter it. The host is held weakly: a kept device does not keep the host alive, and building
// on it then fails with BackendUnavailable.
class FakeDevice final : public Device {
 public:
  FakeDevice(std::weak_ptr<FakeHost> host, FakeDeviceSpec spec) : host_(std::move(host)), spec_(std::move(spec)) {}
  std::string id() const override { return spec_.id; }
  std::string name() const override { return spec_.name; }
  bool is_monitor() const override { return spec_.is_monitor; }
  std::vector<ConfigRange> input_configs() const override {
    return spec_.input ? spec_.configs : std::vector<ConfigRange>{};
  }
  std::vector<ConfigRange> output_configs() const override {
    return spec_.input ? std::vector<ConfigRange>{} : spec_.configs;
  }
  std::optional<StreamConfig> default_input_config() const override {
    return spec_.input ? spec_.default_config : std::nullopt;
  }
  std::optional<StreamConfig> default_output_config() const override {
    return spec_.input ? std::nullopt : spec_.default_config;
  }
  std::expected<std::unique_ptr<Stream>, LayerError> build_input_stream(const StreamConfig& config, InputCallback data,
                                                                         ErrorCallback error) override {
    if (!spec_.input) return std::unexpected(LayerError{LayerError::Kind::InvalidArgument, "not an input device"});
    auto host = host_.lock();
    if (!host) return std::unexpected(LayerError{LayerError::Kind::BackendUnavailable, "host gone"});
    // build() looks the id up again in the live list, so a device removed since this snapshot was
    // taken fails there.
    return host->build(spec_.id, config, std::move(data), {}, std::move(error));
  }
  std::expected<std::unique_ptr<Stream>, LayerError> build_output_stream(const StreamConfig& config,
                                                                          OutputCallback data,
                                                                          ErrorCallback error) override {
    if (spec_.input) return std::unexpected(LayerError{LayerError::Kind::InvalidArgument, "not an output device"});
    auto host = host_.lock();
    if (!host) return std::unexpected(LayerError{LayerError::Kind::BackendUnavailable, "host gone"});
    return host->build(spec_.id, config, {}, std::move(data), std::move(error));
  }

 private:
  std::weak_ptr<FakeHost> host_;
  FakeDeviceSpec spec_;
};

namespace {

class FakeSubscription final : public Subscription {
 public:
  explicit FakeSubscription(std::function<void()> end) : end_(std::move(end)) {}
  ~FakeSubscription() override { end_(); }

 private:
  std::function<void()> end_;
};

}  // namespace

std::shared_ptr<Device> FakeHost::find(const std::string& id) {
  // The default lookups call this with the lock already held, which works because the mutex is
  // recursive.
  std::lock_guard g(lock_);
  for (const auto& spec : specs_)
    if (spec.id == id) return std::make_shared<FakeDevice>(weak_from_this(), spec);
  return nullptr;
}

std::expected<std::vector<std::shared_ptr<Device>>, LayerError> FakeHost::devices() {
  // Inputs come first, then outputs; an error from either half is the answer for the whole.
  auto in = input_devices();
  if (!in) return in;
  auto out = output_devices();
  if (!out) return out;
  in->insert(in->end(), out->begin(), out->end());
  return in;
}

std::expected<std::vector<std::shared_ptr<Device>>, LayerError> FakeHost::input_devices() {
  std::lock_guard g(lock_);
  if (listing_error_) return std::unexpected(*listing_error_);
  std::vector<std::shared_ptr<Device>> out;
  for (const auto& spec : specs_)
    if (spec.input) out.push_back(std::make_shared<FakeDevice>(weak_from_this(), spec));
  return out;
}

std::expected<std::vector<std::shared_ptr<Device>>, LayerError> FakeHost::output_devices() {
  std::lock_guard g(lock_);
  if (listing_error_) return std::unexpected(*listing_error_);
  std::vector<std::shared_ptr<Device>> out;
  for (const auto& spec : specs_)
    if (!spec.input) out.push_back(std::make_shared<FakeDevice>(weak_from_this(), spec));
  return out;
}

std::shared_ptr<Device> FakeHost::default_input_device() {
  std::lock_guard g(lock_);
  return default_input_.empty() || listing_error_ ? nullptr : find(default_input_);
}

std::shared_ptr<Device> FakeHost::default_output_device() {
  std::lock_guard g(lock_);
  return default_output_.empty() || listing_error_ ? nullptr : find(default_output_);
}

std::shared_ptr<Device> FakeHost::default_output_monitor() {
  std::lock_guard g(lock_);
  // The monitor is found by its id alone: a default output "speakers" needs a device added as
  // "speakers.monitor". Without one, find() answers null.
  if (default_output_.empty() || listing_error_) return nullptr;
  return find(default_output_ + ".monitor");
}

std::expected<std::unique_ptr<Subscription>, LayerError> FakeHost::subscribe(ChangeCallback callback) {
  std::lock_guard g(lock_);
  if (listing_error_) return std::unexpected(*listing_error_);
  const auto id = next_subscriber_++;
  subscribers_[id] = std::move(callback);
  // Held weakly so that a subscription may outlive the host; ending it then does nothing. Ids only
  // count up, so the erase cannot hit a later subscriber.
  std::weak_ptr<FakeHost> weak = weak_from_this();
  return std::make_unique<FakeSubscription>([weak, id] {
    if (auto host = weak.lock()) {
      std::lock_guard g(host->lock_);
      host->subscribers_.erase(id);
    }
  });
}

// Works on copies and without the lock, so a callback may subscribe, unsubscribe or query the
// host. A subscription ended by an earlier callback of the same round is still called, because the
// copies were made before.
void FakeHost::notify(const DeviceChange& change) {
  std::vector<ChangeCallback> callbacks;
  {
    std::lock_guard g(lock_);
    for (const auto& [id, cb] : subscribers_) callbacks.push_back(cb);
  }
  for (const auto& cb : callbacks) cb(change);
}

FakeDeviceSpec fake_output(std::string id, std::string name, std::uint16_t channels, std::uint32_t rate,
                           SampleFormat format) {
  FakeDeviceSpec spec;
  spec.id = std::move(id);
  spec.name = std::move(name);
  spec.input = false;
  // Lowest and highest rate are the same, so 2 channels at 48000 give the single range 48000 to
  // 48000.
  spec.configs = {{channels, rate, rate, format}};
  spec.default_config = StreamConfig{channels, rate, format, std::nullopt};
  return spec;
}

void FakeHost::add_device(FakeDeviceSpec spec) {
  // Built before the spec is moved into the list, because the notice needs its id and direction
  // afterwards.
  const DeviceChange change{DeviceChange::Kind::Added, spec.input, spec.id};
  {
    std::lock_guard g(lock_);
    // Keeps each id unique in specs_; find() and build() rely on that by taking the first match.
    // Streams already open on a replaced device stay open.
    std::erase_if(specs_, [&](const FakeDeviceSpec& s) { return s.id == spec.id; });
    specs_.push_back(std::move(spec));
  }
  notify(change);
}

void FakeHost::remove_device(const std::string& id) {
  bool input = false;
  {
    std::lock_guard g(lock_);
    // The direction has to be read before the erase, since the Removed notice carries it.
    for (const auto& s : specs_)
      if (s.id == id) input = s.input;
    std::erase_if(specs_, [&](const FakeDeviceSpec& s) { return s.id == id; });
  }
  // The device has left the list by now, so an error callback that tries to build on it again gets
  // DeviceNotAvailable.
  fail_streams(id, LayerError{LayerError::Kind::DeviceNotAvailable, "device removed"});
  notify({DeviceChange::Kind::Removed, input, id});
}

void FakeHost::set_defaults(std::string input_id, std::string output_id) {
  {
    std::lock_guard g(lock_);
    default_input_ = std::move(input_id);
    default_output_ = std::move(output_id);
  }
  notify({DeviceChange::Kind::DefaultsChanged, false, {}});
}

void FakeHost::fail_listing(std::optional<LayerError> error) {
  // Listings, default lookups and subscribe look at this error. Building on a device already in
  // hand does not, and open streams go on as before.
  std::lock_guard g(lock_);
  listing_error_ = std::move(error);
}

std::expected<std::unique_ptr<Stream>, LayerError> FakeHost::build(const std::string& device_id,
                                                                  const StreamConfig& config, InputCallback in,
                                                                  OutputCallback out, ErrorCallback error) {
  std::lock_guard g(lock_);
  for (const auto& spec : specs_) {
    if (spec.id != device_id) continue;
    // Checked before a slot is made, so a failed build leaves nothing behind in open_streams().
    if (spec.build_error) return std::unexpected(*spec.build_error);
    auto slot = std::make_shared<StreamSlot>();
    slot->device_id = device_id;
    slot->config = config;
    slot->in = std::move(in);
    slot->out = std::move(out);
    slot->error = std::move(error);
    // The list keeps a weak reference only; the move on the next line hands the owning one to the
    // stream.
    streams_.push_back(slot);
    return std::make_unique<FakeStream>(std::move(slot), lock_);
  }
  return std::unexpected(LayerError{LayerError::Kind::DeviceNotAvailable, "no device " + device_id});
}

std::size_t FakeHost::push(const std::string& device_id, const InputBlock& block) {
  // Strong references keep the slots and their callbacks alive while they run without the lock. A
  // callback may pause streams or build new ones; that counts from the next push.
  std::vector<std::shared_ptr<StreamSlot>> targets;
  {
    std::lock_guard g(lock_);
    for (const auto& weak : streams_)
      if (auto slot = weak.lock(); slot && slot->device_id == device_id && slot->playing && slot->in)
        targets.push_back(slot);
  }
  for (const auto& slot : targets) slot->in(block);
  return targets.size();
}

std::vector<std::vector<float>> FakeHost::pull(const std::string& device_id, std::size_t frames) {
  std::vector<std::shared_ptr<StreamSlot>> targets;
  {
    std::lock_guard g(lock_);
    for (const auto& weak : streams_)
      if (auto slot = weak.lock(); slot && slot->device_id == device_id && slot->playing && slot->out)
        targets.push_back(slot);
  }
  std::vector<std::vector<float>> out;
  for (const auto& slot : targets) {
    // Samples start at zero, so whatever the callback leaves alone is silence. 480 frames of 2
    // channels make a block of 960 floats.
    std::vector<float> block(frames * slot->config.channels, 0.0F);
    slot->out(block, slot->config.channels);
    out.push_back(std::move(block));
  }
  return out;
}

void FakeHost::fail_streams(const std::string& device_id, const LayerError& error) {
  std::vector<std::shared_ptr<StreamSlot>> targets;
  {
    std::lock_guard g(lock_);
    for (const auto& weak : streams_)
      if (auto slot = weak.lock(); slot && slot->device_id == device_id && !slot->closed) targets.push_back(slot);
  }
  // Paused streams are told as well. Neither playing nor closed changes here, so a failed stream
  // counts as open until its owner drops it.
  for (const auto& slot : targets)
    if (slot->error) slot->error(error);
}

std::vector<StreamConfig> FakeHost::open_streams(const std::string& device_id) const {
  std::lock_guard g(lock_);
  std::vector<StreamConfig> out;
  for (const auto& weak : streams_)
    if (auto slot = weak.lock(); slot && slot->device_id == device_id && !slot->closed) out.push_back(slot->config);
  return out;
}

}  // namespace kavrel::platform::audio
