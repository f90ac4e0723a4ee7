/*
 * Opens, switches and stops the microphone and desktop streams, and gives other threads a shared
 * handle to their rings, flags and names. Samples flow from a device callback through MicCallback
 * into the microphone ring, while DesktopCapture is given the desktop source's ring. Starting a
 * stream first resolves and checks the device, then opens it, and changes the handle only once the
 * stream runs, so an early failure leaves the earlier state standing. Other threads ask for a
 * switch by posting a command through the handle, not by touching the streams. Device names are
 * compared in lower case to keep monitors and our own cable out.
 */
#include "engine/audio/capture/capture.h"

#include <array>
#include <chrono>
#include <thread>

#include <unicode/uchar.h>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "engine/audio/capture/desktop_capture.h"
#include "engine/audio/capture/mic_callback.h"

namespace kavrel::audio::capture {

namespace pa = platform::audio;

// ---------------------------------------------------------------- errors

std::string CaptureError::message() const {
  // The switch has no default, so a compiler that warns about unhandled enumerators can point at a
  // newly added kind. The return after it covers a value outside the enumeration.
  switch (kind) {
    case Kind::InitFailed:
      return "Failed to initialize audio device: " + detail;
    case Kind::StreamStart:
      return "Failed to start audio stream: " + detail;
    // This text carries the code 0x80070005, so mentions_access_denied also recognizes the
    // finished message, not just the raw layer error.
    case Kind::MicrophoneAccessDenied:
      return "Microphone access denied by the operating system (0x80070005). Enable microphone access in your "
             "system privacy settings.";
    case Kind::DeviceNotFound:
      return "Audio device not found";
    case Kind::DefaultInputIsMonitor:
      return "Default input device '" + detail +
             "' monitors system output audio (e.g. Stereo Mix), not a microphone. Microphone capture was disabled "
             "to avoid duplicating desktop audio into the mic stream.";
    case Kind::OwnVirtualMicrophone:
      return "'" + detail +
             "' is Kavrel's own virtual microphone. Selecting it as the input would make Kavrel transcribe its own "
             "voice output. Choose your real microphone instead.";
    case Kind::OwnVirtualOutput:
      return "'" + detail +
             "' is Kavrel's own virtual microphone output. Capturing it as desktop audio would make Kavrel "
             "transcribe your voice twice. Choose your real speakers or headphones as the desktop audio device.";
    case Kind::UnsupportedSampleFormat:
      return "Unsupported sample format: " + std::string(pa::format_name(format));
    case Kind::Resampling:
      return "Resampling error: " + detail;
    case Kind::DeviceLayer:
      return std::string(kDeviceLayerPrefix) + detail;
    case Kind::NotSupported:
      return detail;
  }
  return detail;
}

// The code is looked for in the original text, then the two phrases in a copy lowered by hand.
// Only the bytes A to Z change, so the result does not depend on the locale and multi-byte
// characters stay intact.
bool mentions_access_denied(std::string_view text) {
  if (text.find("0x80070005") != std::string_view::npos) return true;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("access is denied") != std::string::npos || lower.find("access denied") != std::string::npos;
}

// Only StreamStart is examined. A DeviceLayer error with the same words keeps its kind and its
// text, whereas a refined error loses its detail.
CaptureError refine_access_denied(CaptureError error) {
  if (error.kind == CaptureError::Kind::StreamStart && mentions_access_denied(error.detail)) {
    return CaptureError::access_denied();
  }
  return error;
}

CaptureError stream_start_error(const pa::LayerError& error) {
  // A refusal with the message "refused" becomes "access denied: refused", which
  // refine_access_denied then turns into MicrophoneAccessDenied. A message that already says so
  // gets no second prefix.
  if (error.kind == pa::LayerError::Kind::AccessDenied && !mentions_access_denied(error.message)) {
    return CaptureError::stream_start("access denied: " + error.message);
  }
  return CaptureError::stream_start(error.message);
}

// ---------------------------------------------------------------- device names

namespace {

// Entries must be written in lower case, because they are searched for in a name that lower_name
// has already lowered. The array size must equal the number of entries: a larger one would be
// padded with empty views, and since an empty view is found in every string, every device would
// count as a monitor.
constexpr std::array<std::string_view, 17> kMonitorWords = {
    "stereo mix",       "stereomix",       "what u hear",    "what you hear",  "wave out mix",   "monitor of",
    "立体声混音",       "立體聲混音",      "ステレオ ミキサー", "ステレオミキサー", "스테레오 믹스", "mixage stéréo",
    "mezcla estéreo",   "missaggio stereo", "mixagem estéreo", "miks stereo",   "стерео микшер",
};

constexpr std::array<std::string_view, 7> kVirtualCableWords = {
    "vb-audio", "vb audio", "cable output", "voicemeeter", "virtual audio", "virtual cable", "virtual-cable",
};

constexpr std::string_view kOwnCableLower = "kavrel virtual audio cable";

}  // namespace

// Each code point is lowered on its own with ICU's simple mapping, so accented and Cyrillic names
// work too: "MIXAGE STÉRÉO" becomes "mixage stéréo" and matches the monitor list, which ASCII
// lowering would miss. The output may differ in byte length from the input, so offsets in one do
// not apply to the other.
std::string lower_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto ch = text::decode_utf8_at(name, i);
    // Advancing by a single byte lets decoding resume at the next valid character and guarantees
    // that the loop ends.
    if (!ch) {  // anything malformed is copied byte for byte
      out.push_back(name[i++]);
      continue;
    }
    text::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(ch->code_point))));
    i += ch->length;
  }
  return out;
}

bool is_system_audio_monitor(std::string_view name) {
  const std::string lower = lower_name(name);
  for (std::string_view word : kMonitorWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool is_own_virtual_mic(std::string_view name) { return lower_name(name).find(kOwnCableLower) != std::string::npos; }

// The order decides the answer for names that fit several rules. Our own cable's name contains
// "virtual audio" and would be called "virtual-cable" if that list were searched first; likewise
// "Monitor of Virtual Cable" is reported as "monitor".
std::string_view is_virtual_or_loopback_device(std::string_view name) {
  if (is_own_virtual_mic(name)) return "kavrel-cable";
  if (is_system_audio_monitor(name)) return "monitor";
  const std::string lower = lower_name(name);
  for (std::string_view word : kVirtualCableWords) {
    if (lower.find(word) != std::string::npos) return "virtual-cable";
  }
  return "physical";
}

// ---------------------------------------------------------------- the handle

std::expected<void, std::string> AudioCaptureHandle::send_command(AudioCommand command) const {
  // The lock is held through the send, so set_command_sender cannot replace or release the sender
  // between the check and its use. Success means only that the command was queued; the outcome of
  // the work is not returned here.
  std::lock_guard lock(command_sender->m);
  if (!command_sender->sender) return std::unexpected(std::string("Audio command channel not initialized"));
  if (auto sent = command_sender->sender->send(std::move(command)); !sent) {
    return std::unexpected(std::string("Failed to send command: sending on a closed channel"));
  }
  return {};
}

std::expected<void, std::string> AudioCaptureHandle::request_mic_switch(std::optional<std::string> device) const {
  KLOG_INFO("Requesting mic device switch to: {}", device_or_default(device));
  return send_command(SwitchMicDevice{std::move(device)});
}

std::expected<void, std::string> AudioCaptureHandle::request_desktop_switch(std::optional<std::string> device) const {
  KLOG_INFO("Requesting desktop device switch to: {}", device_or_default(device));
  return send_command(SwitchDesktopDevice{std::move(device)});
}

void AudioCaptureHandle::set_command_sender(CommandSender sender) const {
  // Declared outside the locked block so that the old sender is destroyed after the mutex is
  // released. Whatever closing that channel end sets off then does not run under the slot's lock.
  std::optional<CommandSender> previous;
  {
    std::lock_guard lock(command_sender->m);
    previous = std::exchange(command_sender->sender, std::move(sender));
  }
}

void AudioCaptureHandle::set_mic_device_name(std::optional<std::string> name) const {
  // The flag is computed first because the next statement moves the name away. The two are stored
  // separately, so a reader on another thread can briefly see the new flag beside the old name.
  mic_is_monitor->store(name ? is_system_audio_monitor(*name) : false);
  mic_device_name->set(std::move(name));
}

namespace {
std::uint64_t skip_to_end(CaptureRing& ring) {
  auto locked = ring.lock();
  const std::uint64_t len = locked.len();
  // The comparison guards the unsigned subtraction, which would wrap to a huge count if the cursor
  // were past the length. With a length of 16000 and a cursor at 12000, 4000 samples are read and
  // discarded; with both equal, the backlog is 0.
  const std::uint64_t backlog = len > locked.cursor() ? len - locked.cursor() : 0;
  (void)locked.take_unread(static_cast<std::size_t>(backlog));
  return backlog;
}
}  // namespace

std::uint64_t AudioCaptureHandle::skip_mic_backlog() const {
  const std::uint64_t backlog = skip_to_end(*mic_ring);
  KLOG_INFO("Mic read position reset to buffer end ({} backlog samples skipped)", backlog);
  return backlog;
}

std::uint64_t AudioCaptureHandle::skip_desktop_backlog() const {
  std::uint64_t sum = 0;
  // The rings are locked one after another, so the sum is not a snapshot of a single moment: a
  // source handled early may already have new samples when the last one is skipped.
  for (const auto& source : sources->all()) sum += skip_to_end(*source->ring);
  KLOG_INFO("Desktop read positions reset to buffer end ({} backlog samples skipped)", sum);
  return sum;
}

AudioCaptureHandle new_stream_buffers() {
  // Each call makes a separate atomic. Sharing one pointer between fields would tie unrelated
  // states together.
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  AudioCaptureHandle h;
  h.mic_ring = CaptureRing::create(kMicRingSamples);
  h.sources = AudioSources::create(kCaptureSeconds, kCaptureRate);
  // This is the same ring object that the desktop source holds, not a second buffer. Samples
  // written through desktop_ring are therefore seen by readers that go through sources, as
  // skip_desktop_backlog does.
  h.desktop_ring = h.sources->desktop()->ring;
  h.mic_active = flag();
  h.mic_stream_error = flag();
  h.desktop_stream_error = flag();
  h.mic_device_name = std::make_shared<SharedText>();
  h.output_device_name = std::make_shared<SharedText>();
  h.mic_is_monitor = flag();
  h.flag_d = flag();
  h.flag_e = flag();
  h.flag_f = flag();
  h.capture_label = std::make_shared<SharedText>();
  h.command_sender = std::make_shared<CommandSlot>();
  return h;
}

// ---------------------------------------------------------------- the streams

CaptureStreams::CaptureStreams(std::shared_ptr<pa::Host> h, AudioCaptureHandle handle_)
    : device_layer(std::move(h)), handle(std::move(handle_)) {}
// The destructor and the moves are defined here because the header only forward-declares
// DesktopCapture, and unique_ptr needs the complete type to delete it. Members are destroyed in
// reverse order of declaration, so the streams go before the device layer they came from.
CaptureStreams::~CaptureStreams() = default;
CaptureStreams::CaptureStreams(CaptureStreams&&) noexcept = default;
CaptureStreams& CaptureStreams::operator=(CaptureStreams&&) noexcept = default;

CaptureError missing_default_device(pa::Host& device_layer, bool input) {
  // No default device: either the sound server cannot be reached (say why) or it has none.
  auto listed = input ? device_layer.input_devices() : device_layer.output_devices();
  if (!listed) return CaptureError::device_layer(listed.error().message);
  // Reached whenever the listing itself succeeds, even if the list holds devices, since none of
  // them is the default.
  return CaptureError::not_found();
}

std::expected<std::shared_ptr<pa::Device>, CaptureError> find_input_device(pa::Host& device_layer,
                                                                          std::string_view name) {
  auto devices = device_layer.input_devices();
  if (!devices) return std::unexpected(CaptureError::device_layer(devices.error().message));
  for (const auto& device : *devices) {
    // A device without input configurations is passed over even when its name matches, so a later
    // device of the same name can still be found.
    if (device->input_configs().empty()) continue;
    if (device->name() == name) return device;
  }
  return std::unexpected(CaptureError::not_found());
}

namespace {

std::string name_or_unknown(const pa::Device& device) {
  std::string name = device.name();
  return name.empty() ? std::string("Unknown") : name;
}

}  // namespace

std::string device_or_default(const std::optional<std::string>& device) {
  return device ? *device : std::string("default");
}

std::expected<void, CaptureError> start_microphone(CaptureStreams& streams, const std::optional<std::string>& device) {
  KLOG_INFO("Starting microphone capture");
  std::shared_ptr<pa::Device> dev;
  if (device) {
    auto found = find_input_device(*streams.device_layer, *device);
    if (!found) return std::unexpected(found.error());
    dev = std::move(*found);
  } else {
    dev = streams.device_layer->default_input_device();
    if (!dev) return std::unexpected(missing_default_device(*streams.device_layer, true));
  }
  const std::string name = name_or_unknown(*dev);
  // Only the default is refused for being a monitor. A user who names "Stereo Mix" explicitly gets
  // it, and set_mic_device_name then raises mic_is_monitor. Our own cable is refused below in both
  // cases.
  if (!device && is_system_audio_monitor(name)) {
    KLOG_WARN("Default input device '{}' is a system-audio monitor, refusing to use it as the microphone", name);
    return std::unexpected(CaptureError::default_is_monitor(name));
  }
  if (is_own_virtual_mic(name)) {
    KLOG_WARN("Input device '{}' is Kavrel's own virtual microphone, refusing to capture our own voice output", name);
    return std::unexpected(CaptureError::own_virtual_mic(name));
  }
  auto config = dev->default_input_config();
  if (!config) return std::unexpected(CaptureError::device_layer("the device has no default input configuration"));
  KLOG_INFO("Microphone: {} channels, {} Hz, format: {}", config->channels, config->sample_rate,
            pa::format_name(config->format));

  // The processor and the sample format are checked before the stream is built, so an unusable
  // configuration fails without opening the device.
  auto processor = MicProcessor::create(config->channels, config->sample_rate);
  if (!processor) return std::unexpected(processor.error());
  if (!MicCallback::accepts(config->format)) {
    return std::unexpected(CaptureError::unsupported_format(config->format));
  }
  pa::StreamConfig stream_config{config->channels, config->sample_rate, config->format, std::nullopt};
  // The block lambda holds a share of this callback, and the error lambda a share of the flag, so
  // both stay alive after this function returns for as long as the stream keeps its lambdas.
  auto callback = std::make_shared<MicCallback>(std::move(*processor), streams.handle.mic_ring, streams.mic_tap);
  auto built = dev->build_input_stream(
      stream_config, [callback](const pa::InputBlock& block) { callback->on_block(block); },
      [flag = streams.handle.mic_stream_error](const pa::LayerError& error) { on_stream_error(*flag, error); });
  if (!built) return std::unexpected(refine_access_denied(stream_start_error(built.error())));
  // If playing fails, the new stream is destroyed on return, while any stream already in
  // streams.mic_stream and the handle's state remain as they were.
  if (auto played = (*built)->play(); !played) {
    return std::unexpected(stream_start_error(played.error()));
  }
  streams.mic_stream = std::move(*built);  // the previous stream stops here
  streams.handle.mic_active->store(true);
  streams.handle.mic_stream_error->store(false);
  streams.handle.set_mic_device_name(name);
  KLOG_INFO("Microphone capture started successfully");
  return {};
}

// The device is resolved here only to check it, and start_microphone looks it up again. Errors it
// finds later, such as an unsupported format, arise after the old stream has been released.
std::expected<void, CaptureError> switch_microphone(CaptureStreams& streams, const std::optional<std::string>& device) {
  KLOG_INFO("Switching microphone to device: {}", device_or_default(device));
  // Every refusal happens before the running stream is touched, so it keeps running.
  std::string name;
  if (!device) {
    auto dev = streams.device_layer->default_input_device();
    if (!dev) return std::unexpected(missing_default_device(*streams.device_layer, true));
    name = name_or_unknown(*dev);
    if (is_system_audio_monitor(name)) {
      KLOG_WARN("Default input device '{}' is a system-audio monitor, refusing mic switch and keeping current stream",
                name);
      return std::unexpected(CaptureError::default_is_monitor(name));
    }
  } else {
    auto found = find_input_device(*streams.device_layer, *device);
    if (!found) return std::unexpected(found.error());
    name = name_or_unknown(**found);
  }
  if (is_own_virtual_mic(name)) {
    KLOG_WARN("Input device '{}' is Kavrel's own virtual microphone, refusing mic switch and keeping current stream",
              name);
    return std::unexpected(CaptureError::own_virtual_mic(name));
  }
  // Moving out leaves streams.mic_stream null at once. The pause is taken only when there was a
  // stream to release, so switching from a stopped microphone does not wait.
  if (auto previous = std::move(streams.mic_stream)) {
    previous.reset();
    // Let the server release the device before it is opened again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Cleared before the new start, so that if it fails the handle reports no running microphone and
  // no name instead of describing the released stream.
  streams.handle.mic_active->store(false);
  streams.handle.set_mic_device_name(std::nullopt);
  if (auto started = start_microphone(streams, device); !started) return started;
  KLOG_INFO("Microphone switched successfully to: {}", device_or_default(device));
  return {};
}

// Only logs and raises the flag; the stream is neither closed nor reopened from inside its own
// callback. The next successful start lowers the flag again.
void on_stream_error(std::atomic<bool>& stream_error, const pa::LayerError& error) {
  KLOG_ERROR("Audio stream error: {}", error.message);
  stream_error.store(true);
  KLOG_WARN("Device error detected - reconnection will be attempted");
}

std::expected<void, CaptureError> start_desktop(CaptureStreams& streams) {
  KLOG_INFO("Starting desktop audio capture (monitor of the default output)");
  auto capture = std::make_unique<DesktopCapture>(streams.device_layer, streams.handle.desktop_ring,
                                                  streams.handle.desktop_stream_error);
  // The new capture must start before the old one is stopped, so a failure here leaves the earlier
  // capture, its device name and the error flag unchanged.
  if (auto started = capture->start(); !started) {
    KLOG_WARN("Desktop audio capture failed to start: {}", started.error().message());
    return started;
  }
  if (streams.desktop_capture) streams.desktop_capture->stop();
  // The name has to be read before the capture is moved into streams, because the local pointer is
  // null afterwards.
  streams.handle.output_device_name->set(capture->device_name());
  streams.handle.desktop_stream_error->store(false);
  streams.desktop_capture = std::move(capture);
  KLOG_INFO("Desktop audio capture started from the default output's monitor (no virtual device needed)");
  return {};
}

std::expected<void, CaptureError> switch_desktop_device(CaptureStreams&, const std::optional<std::string>&) {
  // The desktop is always the default output's monitor here.
  return std::unexpected(CaptureError::not_supported(std::string(kDesktopSwitchNotSupported)));
}

// Streams are released before the flag and names are cleared, so the handle does not report a
// stopped microphone while its stream still exists. Calling it again is harmless, as the pointers
// are null by then. The rings, the error flags and the command sender are left alone, so commands
// can still be posted.
void stop(CaptureStreams& streams) {
  KLOG_INFO("Stopping audio capture");
  streams.mic_stream.reset();
  streams.aux_stream.reset();
  if (streams.desktop_capture) {
    streams.desktop_capture->stop();
    streams.desktop_capture.reset();
  }
  streams.handle.mic_active->store(false);
  streams.handle.set_mic_device_name(std::nullopt);
  streams.handle.output_device_name->set(std::nullopt);
  KLOG_INFO("Audio capture stopped");
}

}  // namespace kavrel::audio::capture
