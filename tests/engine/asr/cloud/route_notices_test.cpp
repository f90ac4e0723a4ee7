/*
 * Checks which events, with which exact JSON, the cloud speech recognition code hands to the host.
 * A sink records each event's name and serialized payload, and an in-memory notice state stands in
 * for a stored one. One function turns a notification kind into a system notification; the other
 * turns a route change into zero, one or two events. The notice state is read and written along
 * the way, so that the notice goes out once however many decisions ask for it.
 */
#include "engine/asr/cloud/route_notices.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host/event_sink.h"

namespace kavrel::asr::notices {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

class Sink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    // The payload is kept as its dumped text, so the comparisons also fix the order of the keys,
    // which is alphabetical, and how null is written.
    events.emplace_back(std::string(name), payload.dump());
  }
  Events events;
};

class MemoryNotice final : public NoticeState {
 public:
  bool shown() override { return was_shown; }
  void mark_shown() override { was_shown = true; }
  bool was_shown = false;
};

TEST(CloudAsrNotification, PayloadsFollowTheKind) {
  struct Case {
    CloudAsrNotification kind;
    const char* payload;
  };
  // The id is the message key with "cloud-asr-" in front, and the detail key is the message key
  // with "_detail" behind it. Restored differs from the two warnings: it is an info, has a null
  // detail and goes away after 4 s instead of 12 s.
  const Case cases[] = {
      {CloudAsrNotification::reconnecting,
       R"({"autoDismiss":true,"detail":"cloud_asr_reconnecting_detail","dismissAfterMs":12000,"id":"cloud-asr-cloud_asr_reconnecting","message":"cloud_asr_reconnecting","notificationType":"warning","timestamp":1700000000123})"},
      {CloudAsrNotification::local_fallback,
       R"({"autoDismiss":true,"detail":"cloud_asr_local_fallback_detail","dismissAfterMs":12000,"id":"cloud-asr-cloud_asr_local_fallback","message":"cloud_asr_local_fallback","notificationType":"warning","timestamp":1700000000123})"},
      {CloudAsrNotification::restored,
       R"({"autoDismiss":true,"detail":null,"dismissAfterMs":4000,"id":"cloud-asr-cloud_asr_restored","message":"cloud_asr_restored","notificationType":"info","timestamp":1700000000123})"},
  };
  for (const auto& c : cases) {
    Sink sink;
    emit_cloud_asr_notification(sink, c.kind, 1'700'000'000'123ULL);
    EXPECT_EQ(sink.events, (Events{{"system-notification", c.payload}}));
  }
  Sink now;
  // Without a time argument the timestamp comes from the current clock, so the test can just check
  // that it is a plausible number of milliseconds.
  emit_cloud_asr_notification(now, CloudAsrNotification::restored);
  EXPECT_GT(nlohmann::json::parse(now.events.at(0).second)["timestamp"].get<std::uint64_t>(), 1'700'000'000'000ULL);
}

TEST(CloudRouteEvents, EachChangeEmitsItsEventsInOrder) {
  struct Case {
    const char* label;
    RouteChange change;
    bool notice_shown;
    Events want;
    bool shown_after;
  };
  // A decision sends its route event first and the notice second. The notice goes out when the
  // change asks for it and it was not shown before, and sending it marks it as shown. A notice
  // request after that sends nothing at all.
  const Case cases[] = {
      {"decided cloud", route::Decided{true, "signed_in", false}, false,
       {{"asr-cloud-route", R"({"reason":"signed_in","route":"cloud"})"}}, false},
      {"decided with notice", route::Decided{false, "gpu_busy", true}, false,
       {{"asr-cloud-route", R"({"reason":"gpu_busy","route":"local"})"}, {"asr-cloud-notice", "{}"}}, true},
      {"decided, notice already shown", route::Decided{false, "gpu_busy", true}, true,
       {{"asr-cloud-route", R"({"reason":"gpu_busy","route":"local"})"}}, true},
      {"cloud failed", route::CloudFailed{"socket closed"}, false,
       {{"asr-cloud-route", R"({"message":"socket closed","reason":"cloud_failed","route":"local"})"}}, false},
      {"unavailable", route::Unavailable{"no_model", 0, true}, false,
       {{"asr-cloud-unavailable", R"({"cpuOnly":true,"reason":"no_model","retrySecs":0})"}}, false},
      {"restored", route::Restored{}, false, {{"asr-cloud-restored", "{}"}}, false},
      {"notice request", route::NoticeRequest{}, false, {{"asr-cloud-notice", "{}"}}, true},
      {"notice request, shown", route::NoticeRequest{}, true, {}, true},
      {"audio offer", route::AudioOffer{"weak_cpu", true}, false,
       {{"asr-cloud-audio-offer", R"({"beforeStart":true,"reason":"weak_cpu"})"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sink sink;
    MemoryNotice notice;
    // Sink and notice are new for each case, so no case sees the mark left by an earlier one.
    notice.was_shown = c.notice_shown;
    emit_cloud_route_events(sink, c.change, notice);
    EXPECT_EQ(sink.events, c.want);
    EXPECT_EQ(notice.was_shown, c.shown_after);
  }
}

TEST(CloudRouteEvents, TheNoticeIsQueuedOnceAcrossDecisions) {
  Sink sink;
  MemoryNotice notice;
  const RouteChange decided = route::Decided{true, "x", true};
  emit_cloud_route_events(sink, decided, notice);
  emit_cloud_route_events(sink, decided, notice);
  // Two decisions give route, notice, route: the second finds the notice marked and sends its
  // route event alone. The assertion must stop the test on a smaller count, because the next lines
  // index into the events.
  ASSERT_EQ(sink.events.size(), 3U);
  EXPECT_EQ(sink.events[1].first, "asr-cloud-notice");
  EXPECT_EQ(sink.events[2].first, "asr-cloud-route");
}

}  // namespace
}  // namespace kavrel::asr::notices
