// A sealed OCR sample buffer in a temporary folder, its key in a keychain in
// memory, and the switch it reads.
#pragma once

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "client/screen_capture/ocr_sample_buffer.h"
#include "platform/keychain/keychain.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::testing {

struct SampleBufferFixture {
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  TempDir dir = *TempDir::create("kavrel-ocr-samples-");
  platform::keychain::MemoryKeychain keychain;

  std::shared_ptr<client::screen_capture::OcrSampleBuffer> open(
      client::screen_capture::OcrSampleBuffer::Clock now = {}) {
    auto b = client::screen_capture::OcrSampleBuffer::open(dir.path() / "ocr_samples", enabled, keychain,
                                                           std::move(now));
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    return b ? *b : nullptr;
  }
};

}  // namespace kavrel::testing
