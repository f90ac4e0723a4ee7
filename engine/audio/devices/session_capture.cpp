/*
 * Runs device capture on its own thread and turns that thread's first answer into a return value.
 * The caller and the thread meet in a shared mailbox: the thread delivers one start reply, and the
 * caller waits for it for a limited time. One stop flag is shared by the thread's input, the
 * thread's owner and the returned result. The owner is created before the wait begins, so each
 * return after that point leads to a stop request and a join.
 */
#include "engine/audio/devices/session_capture.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/audio/devices/capture_link.h"

namespace kavrel::audio::devices {

namespace {

// The one start result, handed from the capture thread to the waiting start.
struct StartMailbox {
  std::mutex m;
  std::condition_variable ready;
  std::optional<capture::StartReply> reply;
  bool abandoned = false;  // the start gave up waiting

  // Returns false once the waiter has given up, which tells the capture code that nobody will take
  // the handle. Reply and abandoned are both touched under m, so a late reply is either seen by
  // the waiter or refused here.
  bool deliver(capture::StartReply r) {
    std::lock_guard lock(m);
    if (abandoned) return false;
    reply = std::move(r);
    ready.notify_all();
    return true;
  }
};

// Owns the capture thread: stops it and waits for it when released.
class CaptureThreadOwner {
 public:
  CaptureThreadOwner(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  CaptureThreadOwner(const CaptureThreadOwner&) = delete;
  CaptureThreadOwner& operator=(const CaptureThreadOwner&) = delete;
  // The flag is set before the join; in the other order the join would wait for a thread that was
  // never told to end.
  ~CaptureThreadOwner() {
    stop_->store(true, std::memory_order_release);
    if (!thread_.joinable()) return;
    // A thread cannot join itself: join would throw, and an exception leaving a destructor ends
    // the process.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // released from its own thread: it ends by itself
    } else {
      thread_.join();
    }
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace

std::expected<SessionCapture, std::string> start_session_capture(const SessionCaptureRequest& request,
                                                                 std::shared_ptr<host::EventSink> events,
                                                                 std::shared_ptr<platform::audio::Host> device_layer,
                                                                 std::chrono::milliseconds wait) {
  if (!device_layer) return std::unexpected(std::string("No audio device layer"));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Shared, because after a timeout the thread may still call deliver when this function has long
  // returned.
  auto mailbox = std::make_shared<StartMailbox>();

  capture::AudioThreadInput input;
  input.reply = [mailbox](capture::StartReply r) { return mailbox->deliver(std::move(r)); };
  input.mic_enabled = request.mic;
  input.desktop_enabled = request.desktop;
  input.preferences = {request.mic_device, request.desktop_device};
  input.mic_tap = request.mic_tap;
  input.emitter = std::move(events);
  input.stop = stop;
  // Must come before the next line, which moves device_layer away.
  input.services = device_services(device_layer);
  input.device_layer = std::move(device_layer);

  std::thread thread;
  try {
    thread = std::thread([input = std::move(input)]() mutable {
      runtime::set_current_thread_name("audio-capture");
      capture::run_audio_thread(std::move(input));
    });
  } catch (const std::system_error& e) {
    return std::unexpected("Failed to start the audio capture thread: " + std::string(e.what()));
  }
  auto owner = std::make_shared<CaptureThreadOwner>(stop, std::move(thread));

  std::unique_lock lock(mailbox->m);
  // The predicate covers a reply that arrived before the wait began, and ignores spurious
  // wake-ups.
  if (!mailbox->ready.wait_for(lock, wait, [&] { return mailbox->reply.has_value(); })) {
    mailbox->abandoned = true;
    lock.unlock();
    KLOG_ERROR("Audio capture did not report its start within {} ms; stopping it", wait.count());
    stop->store(true, std::memory_order_release);
    // The thread may be stuck in the device layer: let it end on its own.
    std::thread([owner = std::move(owner)]() mutable { owner.reset(); }).detach();
    return std::unexpected("Audio capture did not report its start within " + std::to_string(wait.count()) + " ms");
  }
  auto reply = std::move(*mailbox->reply);
  lock.unlock();
  if (!reply) return std::unexpected(std::move(reply.error()));  // the thread has ended; the owner joins it
  return SessionCapture{std::move(reply->handle), reply->mic_running, reply->desktop_running, stop,
                        std::move(owner)};
}

}  // namespace kavrel::audio::devices
