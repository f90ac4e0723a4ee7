#include "client/audio/clip_store.h"

#include <gtest/gtest.h>

#include "client/audio/clip_consent.h"
#include "tests/client/audio/support.h"

namespace kavrel::client::audio {
namespace {

using testing::BufferFixture;
using testing::wav_bytes;

AudioSample sample(std::string ref) {
  return AudioSample{std::move(ref), "ja", 0.75, wav_bytes(8)};
}

TEST(UploaderSignals, DiscardedClipsAreRememberedNewestFirst) {
  UploaderSignals s;
  EXPECT_FALSE(s.consent.load());
  EXPECT_GT(s.last_activity.load(), 1'600'000'000U);
  for (int i = 0; i <= 64; ++i) s.mark_discarded("r" + std::to_string(i));
  EXPECT_FALSE(s.take_discarded("r0"));  // the 65th mark pushed out the first
  EXPECT_TRUE(s.take_discarded("r1"));
  EXPECT_FALSE(s.take_discarded("r1"));
  s.mark_discarded("twice");
  s.mark_discarded("twice");
  EXPECT_TRUE(s.take_discarded("twice"));
  EXPECT_TRUE(s.take_discarded("twice"));
  EXPECT_FALSE(s.take_discarded("never"));
  EXPECT_TRUE(s.take_discarded("r64"));
}

TEST(AppClipStore, PutHandsTheClipToTheUploaderWithoutWaiting) {
  auto signals = std::make_shared<UploaderSignals>();
  auto channel = make_clip_channel(2);
  AppClipStore store(signals, channel.sender, nullptr);
  EXPECT_FALSE(store.has_buffer());
  EXPECT_TRUE(store.put("user-1", sample("a")));
  EXPECT_TRUE(store.put(std::nullopt, sample("b")));
  EXPECT_FALSE(store.put("user-1", sample("c")));  // full: dropped, the engine is not held up

  auto rx = std::move(*channel.receiver->try_lock().value());
  ASSERT_TRUE(rx);
  auto first = rx->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sample_ref, "a");
  EXPECT_EQ(first->language, "ja");
  EXPECT_FLOAT_EQ(first->confidence, 0.75F);
  EXPECT_EQ(first->owner, "user-1");
  EXPECT_EQ(first->wav, wav_bytes(8));
  EXPECT_EQ(rx->try_recv()->owner, std::nullopt);

  rx.reset();  // the uploader is gone
  EXPECT_FALSE(store.put("user-1", sample("d")));
  AppClipStore without_channel(signals);
  EXPECT_FALSE(without_channel.put("user-1", sample("e")));
}

TEST(AppClipStore, RemoveClipDeletesFromTheBufferWhenThereIsOne) {
  BufferFixture f;
  f.add("a", 10);
  auto channel = make_clip_channel();
  AppClipStore store(f.signals, channel.sender, f.buffer);
  EXPECT_TRUE(store.has_buffer());
  store.remove_clip("not-buffered");
  store.remove_clip("a");
  EXPECT_TRUE(f.buffer->pending().empty());
  AppClipStore(f.signals).remove_clip("a");  // no buffer: nothing to do
}

TEST(ClipConsent, GrantLiftsTheAuthPauseAndWithdrawalPurges) {
  BufferFixture f;
  f.add("a", 10);
  f.signals->auth_backoff_until = 9'999'999'999;
  f.signals->rate_limited_until = 9'999'999'999;
  consent::apply_data_collection_runtime(*f.signals, f.buffer.get(), true);
  EXPECT_TRUE(f.signals->consent.load());
  EXPECT_EQ(f.signals->auth_backoff_until.load(), 0U);
  EXPECT_EQ(f.signals->rate_limited_until.load(), 9'999'999'999U);  // a rate limit only expires
  EXPECT_EQ(f.pending_refs().size(), 1U);

  consent::apply_data_collection_runtime(*f.signals, f.buffer.get(), false);
  EXPECT_FALSE(f.signals->consent.load());
  EXPECT_TRUE(f.pending_refs().empty());
  EXPECT_FALSE(std::filesystem::exists(f.buffer_dir() / "a.bin"));
  consent::apply_data_collection_runtime(*f.signals, nullptr, false);
}

}  // namespace
}  // namespace kavrel::client::audio
