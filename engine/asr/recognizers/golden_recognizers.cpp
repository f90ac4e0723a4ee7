/*
 * Adapts sherpa-onnx recognizers to the interfaces of the golden validation code. The factory that
 * system_golden_recognizers returns does its work in build(): it obtains the sherpa-onnx runtime,
 * loading it after a path check on first use, then fills the settings for the requested kind and
 * wraps the created recognizer in a decoder object. The runtime stays in the factory and is shared
 * by later builds. A failure in any of these steps comes back as error text.
 */
#include "engine/asr/recognizers/golden_recognizers.h"

#include <filesystem>
#include <utility>

#include "engine/asr/recognizers/offline_recognizers.h"
#include "engine/asr/recognizers/streaming_zipformer.h"
#include "engine/inference/helper_process/path_confinement.h"
#include "engine/inference/sherpa/sherpa_loader.h"

namespace kavrel::asr {

namespace fs = std::filesystem;
namespace hp = inference::helper_process;

namespace {

class ZipformerStream final : public hp::StreamingDecoder {
 public:
  // Borrows the recognizer, which must outlive this adapter; StreamingGolden::decode keeps it on
  // the stack for one call.
  explicit ZipformerStream(ZipformerOnlineRecognizer& r) : r_(r) {}
  void reset() override { r_.reset_stream(); }
  // The sample rate is dropped here because the streaming recognizer got its rate from the
  // settings at creation.
  void accept(std::int32_t, std::span<const float> chunk) override { r_.accept_waveform(chunk); }
  // The stream test comes first so that is_ready() is not asked without a stream; a missing stream
  // reads as not ready.
  bool ready() override { return r_.has_stream() && r_.is_ready(); }
  void decode() override { r_.decode_step(); }
  void input_finished() override {
    if (r_.has_stream()) r_.input_finished();
  }
  std::string text() override { return r_.current_text(); }

 private:
  ZipformerOnlineRecognizer& r_;
};

class StreamingGolden final : public hp::GoldenRecognizer {
 public:
  explicit StreamingGolden(std::unique_ptr<ZipformerOnlineRecognizer> r) : r_(std::move(r)) {}
  std::string decode(std::int32_t sample_rate, std::span<const float> samples) override {
    // The adapter is new for each sample but the stream belongs to the recognizer, so constructing
    // the adapter clears nothing; only reset() does.
    ZipformerStream stream(*r_);
    return hp::decode_streaming_sample(stream, sample_rate, samples);
  }

 private:
  std::unique_ptr<ZipformerOnlineRecognizer> r_;
};

class OfflineGolden final : public hp::GoldenRecognizer {
 public:
  explicit OfflineGolden(std::unique_ptr<OfflineRecognizer> r) : r_(std::move(r)) {}
  std::string decode(std::int32_t sample_rate, std::span<const float> samples) override {
    return r_->transcribe(sample_rate, samples);
  }

 private:
  std::unique_ptr<OfflineRecognizer> r_;
};

// The fields every recognizer family's settings share.
template <class Settings>
void fill_common(Settings& s, const hp::GoldenModel& model) {
  s.tokens = model.tokens;
  s.provider = model.provider;
  s.decoding_method = model.decoding_method;
  s.sample_rate = model.sample_rate;
}

// Works for both transducer settings types because they name the three network fields alike. The
// CTC settings have one model field instead and go through fill_common alone.
template <class Settings>
void fill_transducer(Settings& s, const hp::GoldenModel& model) {
  s.encoder = model.encoder;
  s.decoder = model.decoder;
  s.joiner = model.joiner;
  fill_common(s, model);
}

class SystemGoldenRecognizers final : public hp::GoldenRecognizers {
 public:
  SystemGoldenRecognizers(hp::RootInputs roots, std::optional<std::string> ort)
      : roots_(std::move(roots)), ort_(std::move(ort)) {}

  std::expected<std::unique_ptr<hp::GoldenRecognizer>, std::string> build(hp::GoldenKind kind,
                                                                     const hp::GoldenModel& model) override {
    const inference::SherpaRuntime* runtime = nullptr;
    // The result lives only inside this if/else, so the pointer is copied out; past this block it
    // is never null.
    if (auto loaded = sherpa(); !loaded) {
      return std::unexpected(loaded.error());
    } else {
      runtime = *loaded;
    }
    switch (kind) {
      case hp::GoldenKind::streaming: {
        ZipformerOnlineSettings s;
        fill_transducer(s, model);
        auto r = ZipformerOnlineRecognizer::create(*runtime, s);
        if (!r) return std::unexpected(r.error().text());
        return std::make_unique<StreamingGolden>(std::move(*r));
      }
      case hp::GoldenKind::fast_conformer: {
        FastConformerCtcSettings s;
        // The single CTC network arrives in the encoder field; the model's decoder and joiner are
        // not used for this kind.
        s.model = model.encoder;
        fill_common(s, model);
        auto r = OfflineRecognizer::create_fast_conformer(*runtime, s);
        if (!r) return std::unexpected(r.error().text());
        return std::make_unique<OfflineGolden>(std::move(*r));
      }
      // Leaves the switch for the transducer code below, which also ends the function with a
      // return on every path.
      case hp::GoldenKind::offline: break;
    }
    TransducerOfflineSettings s;
    fill_transducer(s, model);
    auto r = OfflineRecognizer::create_transducer(*runtime, s);
    if (!r) return std::unexpected(r.error().text());
    return std::make_unique<OfflineGolden>(std::move(*r));
  }

 private:
  // sherpa-onnx from the install's runtime folder only, loaded once.
  std::expected<const inference::SherpaRuntime*, std::string> sherpa() {
    // Only a successful load is remembered, so after a failure the next build tries again. The
    // returned pointer refers to the member and stays valid as long as the factory.
    if (runtime_) return &*runtime_;
    if (roots_.install_runtime_dir.empty()) return std::unexpected("no runtime folder for sherpa-onnx");
    const fs::path file = roots_.install_runtime_dir / inference::kSherpaLibraryName;
    std::optional<std::string_view> ort;
    if (ort_) ort = *ort_;
    // Checked before loading because loading a shared library already runs its initialisers. The
    // same path string is then passed to the loader.
    if (!hp::is_allowed_library(hp::allowed_roots(roots_), file.string(), ort)) {
      return std::unexpected("refusing to load " + file.string() + ": outside the engine's directories");
    }
    auto loaded = inference::load_sherpa(file.string());
    if (!loaded) return std::unexpected(loaded.error().message);
    runtime_.emplace(std::move(*loaded));
    return &*runtime_;
  }

  hp::RootInputs roots_;
  std::optional<std::string> ort_;
  std::optional<inference::SherpaRuntime> runtime_;
};

}  // namespace

// Loads nothing yet: a missing or refused library shows up as an error from the first build().
std::shared_ptr<hp::GoldenRecognizers> system_golden_recognizers(const hp::RootInputs& roots,
                                                             std::optional<std::string> ort_dylib_path) {
  return std::make_shared<SystemGoldenRecognizers>(roots, std::move(ort_dylib_path));
}

}  // namespace kavrel::asr
