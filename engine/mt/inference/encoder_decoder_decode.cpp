// Encoder runs and greedy decoding of the on-device translator: one text with
// or without the key/value cache, and several texts in one batch.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>

#include "core/text/repeated_phrase.h"
#include "engine/inference/ort/half_float.h"
#include "engine/mt/inference/encoder_decoder.h"
#include "engine/mt/inference/encoder_decoder_log.h"

namespace kavrel::mt::encdec {

namespace {

using inference::ElementType;
using inference::HalfOutputs;
using inference::NamedTensor;
using inference::Tensor;
using inference::TensorRef;
using inference::Value;
using Clock = std::chrono::steady_clock;

// An owned array of either float type: the encoder output and each cached tensor.
using Array = EncoderOutput;

// A start that is not in the past gives 0, and the cast to milliseconds rounds down, so a step
// under one millisecond counts as 0.
std::uint64_t ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The runtime reads the buffers of input tensors and never writes them.
template <class T>
std::span<T> mutable_span(const std::vector<T>& v) {
  // The span owns nothing: the vector has to stay alive and keep its buffer for as long as a
  // tensor made from it is in use.
  return {const_cast<T*>(v.data()), v.size()};
}

// `kind` alone decides which of the two buffers is read. The shape is taken as it stands, so it
// must already match the buffer's element count; run_encoder() checks this for the encoder output.
TensorRef tensor_of(const Array& a) {
  return a.kind == Array::Kind::F16 ? TensorRef::of_float16(mutable_span(a.f16), a.shape)
                                    : TensorRef::of(mutable_span(a.f32), a.shape);
}

// Both vectors are borrowed for the token ids and the masks. The product of `shape` must equal the
// number of values, which the callers get by sizing both from the same counts.
TensorRef tensor_of(const std::vector<std::int64_t>& values, const std::vector<std::int64_t>& shape) {
  return TensorRef::of(mutable_span(values), shape);
}

// The element count a shape describes; none when it does not fit the address range.
std::optional<std::size_t> count_of(std::span<const std::int64_t> shape) {
  // Starting at 1 makes the empty shape, a scalar, count one element. [2, 3] goes 1, 2, 6, and a
  // dimension of 0 brings the count to 0.
  std::size_t n = 1;
  for (auto d : shape) {
    if (d < 0) return std::nullopt;
    // The test divides instead of multiplying, since the product itself could wrap round. The
    // further division by the size of an int64 keeps the byte size of an id or mask buffer in
    // range too, not just its element count. A dimension of 0 is left out because it cannot be a
    // divisor.
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(d) / sizeof(std::int64_t)) {
      return std::nullopt;
    }
    n *= static_cast<std::size_t>(d);
  }
  return n;
}

// Gives the dimensions in order, so {2, 7} reads as "shape [2, 7] ...". Only sizes go into the
// text, no token ids.
std::string shape_error(std::span<const std::int64_t> shape) {
  std::string dims;
  for (auto d : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
  return "shape [" + dims + "] does not fit the address range";
}

// The output as an owned array of its float type; an error text when it is neither.
std::optional<Array> array_of(Tensor&& t) {
  // Shape and values are moved out of the tensor, not copied, so `t` must not be read for them
  // afterwards, also when the answer is none: the shape has gone by then.
  Array a;
  a.shape = std::move(t.shape);
  if (t.type == ElementType::float32) {
    a.kind = Array::Kind::F32;
    a.f32 = std::move(t.values);
  } else if (t.type == ElementType::float16) {
    a.kind = Array::Kind::F16;
    a.f16 = std::move(t.half);
  } else {
    return std::nullopt;
  }
  return a;
}

// IEEE 754 binary16 "a > b" without conversion: NaN compares false, +0 == -0.
bool half_greater(std::uint16_t a, std::uint16_t b) {
  // The low 15 bits are exponent and fraction, and they grow with the magnitude of the number, so
  // plain integers can be compared. 0x7C00 is infinity, and any magnitude above it is a NaN.
  const auto mag_a = static_cast<std::int32_t>(a & 0x7FFF);
  const auto mag_b = static_cast<std::int32_t>(b & 0x7FFF);
  if (mag_a > 0x7C00 || mag_b > 0x7C00) return false;
  // Negating the magnitude puts negative numbers in the right order and makes both zeros 0. For
  // example 1.0 (0x3C00) gives 15360 and -2.0 (0xC000) gives -16384, so 1.0 is the greater.
  const std::int32_t key_a = (a & 0x8000) ? -mag_a : mag_a;
  const std::int32_t key_b = (b & 0x8000) ? -mag_b : mag_b;
  return key_a > key_b;
}

// The one greedy choice behind both float types; `greater` has to answer false for equal values
// and for NaN, as the replacement rule in the loop builds on it.
template <class T, class Greater>
std::int64_t argmax_later(std::span<const T> row, Greater greater) {
  // The fixed end token answers an empty row here. pick_last() and decode_batch() deal with an
  // empty vocabulary before they get this far, because they must answer the model's own end token.
  if (row.empty()) return EOS_TOKEN;
  std::size_t best = 0;
  for (std::size_t j = 1; j < row.size(); ++j) {
    // The index moves on unless the present best is strictly greater, so [1, 3, 3] gives 2, not 1.
    // A NaN is taken when it comes and left again at the next index: [5, NaN, 1] also gives 2.
    // Writing the test as "row[j] is greater" would change the token on ties.
    if (!greater(row[best], row[j])) best = j;
  }
  return static_cast<std::int64_t>(best);
}

// Logits read in place, in the runtime's memory (a decoder step's values are
// never copied out: only the last position is looked at).
struct Logits {
  // `kind` tells which span is filled; the other stays empty. The spans point into the tensor of
  // the Value they were read from, so that Value must neither be destroyed nor replaced while they
  // are in use.
  Array::Kind kind = Array::Kind::F32;
  std::vector<std::int64_t> shape;
  std::span<const float> f32;
  std::span<const std::uint16_t> f16;
  std::size_t size() const { return kind == Array::Kind::F16 ? f16.size() : f32.size(); }
};

// The logits an output holds; none when they are of neither float type.
std::optional<Logits> logits_of(const Value& value) {
  // A view that cannot be had and a type that is neither float end the same way, as none; the
  // callers turn both into their "Failed to extract" error.
  auto view = value.view();
  if (!view) return std::nullopt;
  Logits out;
  if (view->type == ElementType::float32) {
    out.f32 = {static_cast<const float*>(view->data), view->count};
  } else if (view->type == ElementType::float16) {
    out.kind = Array::Kind::F16;
    out.f16 = {static_cast<const std::uint16_t*>(view->data), view->count};
  } else {
    return std::nullopt;
  }
  out.shape = std::move(view->shape);
  return out;
}

// The token for the V values starting at `offset` of the logits.
std::int64_t pick_at(const Logits& logits, std::size_t offset, std::size_t vocab) {
  // The caller guarantees that `offset` + `vocab` lies within the values, since subspan() does not
  // check it. The answer is counted from `offset`, so it is a token id, not a position in the
  // tensor.
  if (logits.kind == Array::Kind::F16) return argmax_later(logits.f16.subspan(offset, vocab), half_greater);
  return argmax_later(logits.f32.subspan(offset, vocab), [](float a, float b) { return a > b; });
}

// The last V values of the logits (the last position of the last row), `eos`
// when V is 0; none when the tensor has no dimension or fewer values than V.
std::optional<std::int64_t> pick_last(const Logits& logits, std::int64_t eos) {
  // The last dimension is the vocabulary. With shape [1, 3, 5] there are 15 values and the choice
  // is made over the five from offset 10, the position after the newest token.
  if (logits.shape.empty() || logits.shape.back() < 0) return std::nullopt;
  const auto vocab = static_cast<std::size_t>(logits.shape.back());
  if (vocab == 0) return eos;
  const std::size_t size = logits.size();
  if (size < vocab) return std::nullopt;
  return pick_at(logits, size - vocab, vocab);
}

// The log-probability (natural log) of `token` among the last V values of the logits; NaN when
// they cannot be read.
double last_log_probability(const Logits& logits, std::int64_t token) {
  // An unreadable tensor or a token outside the vocabulary gives NaN and no error: the value only
  // measures confidence, and a decoding should not fail for it.
  if (logits.shape.empty() || logits.shape.back() <= 0 || token < 0) return std::nan("");
  const auto vocab = static_cast<std::size_t>(logits.shape.back());
  const std::size_t size = logits.size();
  if (size < vocab || static_cast<std::size_t>(token) >= vocab) return std::nan("");
  const std::size_t offset = size - vocab;
  const auto at = [&](std::size_t j) {
    const float v = logits.kind == Array::Kind::F16 ? inference::half_to_float(logits.f16[offset + j]) : logits.f32[offset + j];
    // A NaN logit counts as minus infinity, so it adds exp(-inf) = 0 to the sum and cannot become
    // the largest value.
    return std::isnan(v) ? -std::numeric_limits<double>::infinity() : static_cast<double>(v);
  };
  double top = -std::numeric_limits<double>::infinity();
  // The largest logit is taken off before exp(), which keeps every power at 1 or below, where
  // large logits would overflow. For logits [2, 2] and token 0, `top` is 2, the sum is 2 and the
  // result is 0 - ln 2, about -0.693.
  for (std::size_t j = 0; j < vocab; ++j) top = std::max(top, at(j));
  // `top` is not finite when no logit is usable or one is plus infinity; the subtraction below
  // would then give NaN terms, so the answer is given here.
  if (!std::isfinite(top)) return std::nan("");
  double sum = 0.0;
  for (std::size_t j = 0; j < vocab; ++j) sum += std::exp(at(j) - top);
  return at(static_cast<std::size_t>(token)) - top - std::log(sum);
}

// The log-probabilities of the tokens a greedy decoding chose, the end token among them.
struct ChosenTokens {
  // The sum is not protected against NaN: one token whose probability could not be read makes the
  // mean of the whole decoding NaN.
  double sum = 0.0;
  std::size_t count = 0;
  void add(const Logits& logits, std::int64_t token) {
    sum += last_log_probability(logits, token);
    ++count;
  }
  // Into `out` when given: the mean, NaN for no token.
  void report(double* out) const {
    // Calling this before anything was added stores NaN, which decode_with_past() uses to give the
    // caller's variable a defined value ahead of its error returns.
    if (out != nullptr) *out = count == 0 ? std::nan("") : sum / static_cast<double>(count);
  }
};

// The order is part of the cache layout: places 0 and 1 are the decoder side, which changes at
// each step, and 2 and 3 the encoder side, which does not. The index arithmetic in
// decode_with_past() and decode_beams() depends on it.
const char* const kPresentSuffix[4] = {"decoder.key", "decoder.value", "encoder.key", "encoder.value"};

// "present.{i}.{suffix}" and "past_key_values.{i}.{suffix}" for every layer, in cache order:
// layer i's k-th tensor (decoder key, decoder value, encoder key, encoder value) at i * 4 + k.
struct CacheNames {
  std::vector<std::string> present;
  std::vector<std::string> past;
  // With two layers each list has eight names, and "present.1.decoder.value" stands at 1 * 4 + 1 =
  // 5. The decoders hand out c_str() pointers into these strings, so the lists must not change
  // once built.
  explicit CacheNames(std::size_t layers) {
    present.reserve(layers * 4);
    past.reserve(layers * 4);
    for (std::size_t i = 0; i < layers; ++i) {
      for (const char* suffix : kPresentSuffix) {
        present.push_back("present." + std::to_string(i) + "." + suffix);
        past.push_back("past_key_values." + std::to_string(i) + "." + suffix);
      }
    }
  }
};
// The names of a layer count, made once per count the process meets (entries are never removed,
// so the reference stays valid).
const CacheNames& cache_names(std::size_t layers) {
  // The lock covers lookup and insertion. The names are read after it is released, which works
  // because an entry is not changed once made and a std::map does not move its entries when others
  // are added.
  static std::mutex lock;
  static std::map<std::size_t, CacheNames> made;
  const std::lock_guard held(lock);
  return made.try_emplace(layers, layers).first->second;
}

InferenceError failed(std::string text) { return InferenceError::inference_failed(std::move(text)); }

// A present output is kept as the runtime gave it, in the element type of the
// encoder output; another type is refused. The type is the one the session
// declares for the output, which every run's value of it has.
std::expected<void, InferenceError> check_present(const inference::Session& session, const std::string& name,
                                                  Array::Kind kind) {
  const bool want_half = kind == Array::Kind::F16;
  if (session.output_type(name) != (want_half ? ElementType::float16 : ElementType::float32)) {
    return std::unexpected(failed("Failed to extract " + name + (want_half ? " as f16: " : " as f32: ") +
                                  "the output holds another element type"));
  }
  return {};
}

// Moving this struct hands over the vector's storage, so outputs[0] stays where it is and `logits`
// keeps pointing at its tensor. The later outputs may be moved out, but outputs[0] has to stay as
// long as the logits are read.
struct DecoderRun {
  std::vector<Value> outputs;  // logits, then the further outputs asked for, in order
  Logits logits;               // read in outputs[0]
};

// One run of the decoder model over [rows, n] decoder ids.
std::expected<DecoderRun, InferenceError> run_decoder(const EncoderDecoderEngine& engine,
                                                      const std::vector<std::int64_t>& ids,
                                                      const std::vector<std::int64_t>& ids_shape,
                                                      const Array& encoder_output,
                                                      const std::vector<std::int64_t>& encoder_mask,
                                                      const std::vector<std::int64_t>& encoder_mask_shape,
                                                      const std::vector<std::int64_t>& decoder_mask,
                                                      std::span<const std::string> more_outputs,
                                                      std::string_view run_failed, std::string_view no_logits,
                                                      std::string_view bad_logits) {
  // The three texts at the end of the parameters let the single-text and batch decodings share
  // this run and still report their own errors. The id and mask buffers are borrowed, so they must
  // last until the call returns.
  inference::Session& decoder = *engine.decoder;
  // Output names are checked before the run, so a model without one of them gives a text that
  // names it and costs no inference.
  if (!decoder.has_output("logits")) return std::unexpected(failed(std::string(no_logits)));
  // Logits come first and more_outputs[j] lands in outputs[1 + j]. The callers find the cache
  // tensors by that offset.
  std::vector<const char*> output_names{"logits"};
  output_names.reserve(1 + more_outputs.size());
  for (const auto& name : more_outputs) {
    if (!decoder.has_output(name)) return std::unexpected(failed("Missing " + name + " in decoder output"));
    output_names.push_back(name.c_str());
  }
  std::vector<const char*> input_names{"input_ids", "encoder_hidden_states", "encoder_attention_mask"};
  std::vector<TensorRef> tensors{tensor_of(ids, ids_shape), tensor_of(encoder_output),
                                 tensor_of(encoder_mask, encoder_mask_shape)};
  // Only some exported decoders declare this input, so it is passed on the engine's word. It
  // shares the shape of the ids, which means `decoder_mask` needs one value for each id, padding
  // included.
  if (engine.needs_decoder_attention_mask) {
    input_names.push_back("decoder_attention_mask");
    tensors.push_back(tensor_of(decoder_mask, ids_shape));
  }
  std::vector<Value> inputs;
  inputs.reserve(tensors.size());
  // The values are made in the order of `input_names`, since the run matches names and values by
  // position.
  for (const auto& t : tensors) {
    auto value = decoder.value_over(t);
    if (!value) return std::unexpected(failed(std::string(run_failed) + value.error()));
    inputs.push_back(std::move(*value));
  }
  DecoderRun out;
  // One slot for each name asked for; the run fills them in the order of `output_names`.
  out.outputs.resize(output_names.size());
  if (auto ran = decoder.run(input_names, inputs, output_names, out.outputs); !ran) {
    return std::unexpected(failed(std::string(run_failed) + ran.error()));
  }
  auto logits = logits_of(out.outputs.front());
  if (!logits) return std::unexpected(failed(std::string(bad_logits)));
  out.logits = std::move(*logits);
  return out;
}

std::uint64_t average(const std::vector<std::uint64_t>& steps) {
  // Without a step there is nothing to divide by, so the answer is 0. The division drops the
  // fraction: 10, 20 and 25 ms give 18.
  if (steps.empty()) return 0;
  return std::accumulate(steps.begin(), steps.end(), std::uint64_t{0}) / steps.size();
}

// `t` after `result` begins one copy too many of a phrase (text::copy_too_many()): what follows
// the first of the copies goes and the decoding stops.
bool phrase_stops(std::vector<std::int64_t>& result, std::size_t copies, std::int64_t t, std::size_t& period) {
  // `t` itself is never stored. With two copies allowed, tokens 7 8 7 8 and a next token 7, a
  // third copy of "7 8" would begin, so the period is 2 and the result shrinks to 7 8. `period` is
  // written only when the answer is true.
  const auto found = copy_too_many(result, copies, t);
  if (!found) return false;
  period = found->length;
  result.resize(found->keep);
  return true;
}

}  // namespace

std::size_t phrase_copies(std::span<const std::int64_t> input_ids) {
  // The floor of kPhraseCopies means an input without repeats still allows two copies, while an
  // input that says a phrase four times allows four.
  return std::max(text::most_copies(input_ids, kFewestSpacedTokens), kPhraseCopies);
}

void tokens_past_copies(std::span<const std::int64_t> tokens, std::size_t copies, std::vector<std::int64_t>& banned) {
  // The list is reused from beam to beam, so what an earlier call left must go first.
  banned.clear();
  text::each_copy_too_many(tokens, copies, kFewestSpacedTokens, [&](const text::CopyTooMany&, std::int64_t next) {
    // Phrases of different lengths can be continued by the same token; it is listed once.
    if (std::ranges::find(banned, next) == banned.end()) banned.push_back(next);
    return false;
  });
}

std::optional<text::CopyTooMany> copy_too_many(std::span<const std::int64_t> tokens, std::size_t copies,
                                               std::int64_t t) {
  // Passes the same spaced-token minimum as phrase_copies() and tokens_past_copies(). The three
  // must agree, or the copies counted in the input would follow another rule than those counted in
  // the translation.
  return text::copy_too_many(tokens, copies, t, kFewestSpacedTokens);
}

std::int64_t pick_token(std::span<const float> logits, std::int64_t vocab) {
  // No engine is at hand here, so an empty vocabulary is answered with the fixed EOS_TOKEN, not
  // the end token of a model folder.
  if (vocab <= 0) return EOS_TOKEN;
  // A tensor with fewer than V values is not refused, as pick_last() would do: V shrinks to what
  // is there, and an empty tensor ends in argmax_later()'s answer for an empty row.
  const auto v = std::min(static_cast<std::size_t>(vocab), logits.size());
  return argmax_later(logits.subspan(logits.size() - v), [](float a, float b) { return a > b; });
}

std::int64_t pick_token_f16(std::span<const std::uint16_t> logits, std::int64_t vocab) {
  if (vocab <= 0) return EOS_TOKEN;
  const auto v = std::min(static_cast<std::size_t>(vocab), logits.size());
  return argmax_later(logits.subspan(logits.size() - v), half_greater);
}

// ---- encoder

namespace {

// The error texts of one kind of encoder call, so that the single-text and batch paths report
// under their own wording while sharing run_encoder().
struct EncoderTexts {
  std::string_view ids_array, run_failed, missing, f32_array, f16_array, neither;
};

// Runs the encoder once and takes its output over as an owned array. `ids` and `mask` must both
// hold exactly the number of values that `shape` describes, because both tensors are laid over it.
std::expected<EncoderOutput, InferenceError> run_encoder(const EncoderDecoderEngine& engine,
                                                         const std::vector<std::int64_t>& ids,
                                                         const std::vector<std::int64_t>& mask,
                                                         const std::vector<std::int64_t>& shape,
                                                         const EncoderTexts& texts) {
  const NamedTensor inputs[] = {{"input_ids", tensor_of(ids, shape)}, {"attention_mask", tensor_of(mask, shape)}};
  if (!engine.encoder->has_output("last_hidden_state")) return std::unexpected(failed(std::string(texts.missing)));
  const char* const outputs[] = {"last_hidden_state"};
  // as_bits keeps half-precision values as their 16-bit patterns, the form array_of() stores and
  // the decoder gets back without conversion.
  auto ran = engine.encoder->run(inputs, outputs, HalfOutputs::as_bits);
  if (!ran) return std::unexpected(failed(std::string(texts.run_failed) + ran.error()));
  Tensor& hidden = ran->front();
  const bool half = hidden.type == ElementType::float16;
  auto out = array_of(std::move(hidden));
  if (!out) return std::unexpected(failed(std::string(texts.neither)));
  const std::size_t size = half ? out->f16.size() : out->f32.size();
  // The array is later laid under a tensor with this very shape, so the two must agree exactly:
  // [1, 7, 1024] has to come with 7168 values. A larger shape would let the decoder read past the
  // buffer.
  if (auto n = count_of(out->shape); !n || *n != size) {
    return std::unexpected(failed(std::string(half ? texts.f16_array : texts.f32_array) + shape_error(out->shape)));
  }
  return std::move(*out);
}

}  // namespace

std::expected<EncoderOutput, InferenceError> encode(const EncoderDecoderEngine& engine, std::span<const std::int64_t> ids,
                                                    std::span<const std::int64_t> mask) {
  // Both tensors get the shape [1, number of ids]; a shorter mask would be read beyond its end, so
  // a difference in length is refused before anything runs.
  if (mask.size() != ids.size()) {
    return std::unexpected(failed("Failed to create attention_mask array: mask of " + std::to_string(mask.size()) +
                                  " values for shape [1, " + std::to_string(ids.size()) + "]"));
  }
  static constexpr EncoderTexts kTexts{"Failed to create attention_mask array: ",
                                       "Encoder inference failed: ",
                                       "Missing last_hidden_state in encoder output",
                                       "Failed to create encoder array: ",
                                       "Failed to create encoder array: ",
                                       "Failed to extract encoder output as f32 or f16"};
  // The spans are copied into vectors because tensor_of() borrows vectors. These temporaries live
  // until run_encoder() has returned, which is as long as they are needed.
  return run_encoder(engine, {ids.begin(), ids.end()}, {mask.begin(), mask.end()},
                     {1, static_cast<std::int64_t>(ids.size())}, kTexts);
}

std::expected<EncoderOutput, InferenceError> encode_batch(const EncoderDecoderEngine& engine,
                                                          const std::vector<std::vector<std::int64_t>>& ids,
                                                          const std::vector<std::vector<std::int64_t>>& masks) {
  if (ids.empty()) return std::unexpected(failed("Empty batch"));
  std::size_t longest = 0;
  // The tensor must be rectangular, so the longest row sets the width and the others are filled up
  // on the right.
  for (const auto& row : ids) longest = std::max(longest, row.size());
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(ids.size()), static_cast<std::int64_t>(longest)};
  // Checked before the buffers are made, because the plain product of rows and width below could
  // wrap round.
  if (!count_of(shape)) return std::unexpected(failed("Failed to create batch input_ids array: " + shape_error(shape)));
  // Zeros are the padding in both arrays, and a 0 in the mask tells the encoder to ignore the
  // place. Rows of 3 and 5 tokens give the shape [2, 5]: the second row starts at index 5, and
  // indexes 3 and 4 are masked padding.
  std::vector<std::int64_t> flat_ids(ids.size() * longest, 0);
  std::vector<std::int64_t> flat_mask(ids.size() * longest, 0);
  for (std::size_t i = 0; i < std::min(ids.size(), masks.size()); ++i) {
    // Only as many values are copied as both the row and its mask have, which keeps ids and mask
    // in step; an id without a mask value stays padding.
    const std::size_t k = std::min(ids[i].size(), masks[i].size());
    std::copy_n(ids[i].begin(), k, flat_ids.begin() + static_cast<std::ptrdiff_t>(i * longest));
    std::copy_n(masks[i].begin(), k, flat_mask.begin() + static_cast<std::ptrdiff_t>(i * longest));
  }
  static constexpr EncoderTexts kTexts{"Failed to create batch input_ids array: ",
                                       "Batch encoder failed: ",
                                       "Missing last_hidden_state in batch encoder output",
                                       "Failed to create batch encoder f32 array: ",
                                       "Failed to create batch encoder f16 array: ",
                                       "Failed to extract batch encoder output as f32 or f16"};
  return run_encoder(engine, flat_ids, flat_mask, shape, kTexts);
}

// ---- one text

namespace {

// What a decoding of one text keeps besides its tokens.
struct OneText {
  // Set when the object is made, so the total times in the log lines cover the first decoder run
  // as well.
  Clock::time_point start = Clock::now();
  std::vector<std::uint64_t> step_ms;  // per model run, for the warning lines
  // An owned copy, since the runtime's values borrow this buffer during the whole decoding and the
  // caller gave only a span.
  std::vector<std::int64_t> encoder_mask;
  std::vector<std::int64_t> mask_shape;
  explicit OneText(std::span<const std::int64_t> mask)
      : encoder_mask(mask.begin(), mask.end()), mask_shape{1, static_cast<std::int64_t>(mask.size())} {}
};

}  // namespace

std::expected<std::vector<std::int64_t>, InferenceError> decode_with_past(const EncoderDecoderEngine& engine,
                                                                          std::uint64_t max_decode_length,
                                                                          const EncoderOutput& encoder_output,
                                                                          std::span<const std::int64_t> mask,
                                                                          bool* repeated, std::size_t copies,
                                                                          double* mean_log_probability) {
  // Both results get their defaults before anything can fail, so each error return below leaves
  // the caller with false and NaN and not with values of an earlier decoding.
  if (repeated != nullptr) *repeated = false;
  ChosenTokens chosen;
  chosen.report(mean_log_probability);
  OneText run(mask);
  // These names refer to the members of `run`; nothing is copied, so buffers borrowed through them
  // live as long as `run`.
  auto& [start, step_ms, encoder_mask, mask_shape] = run;
  const std::size_t layers = engine.spec.cache_layers;
  const CacheNames& names = cache_names(layers);
  const Array::Kind kind = encoder_output.kind;
  const std::int64_t eos = engine.spec.eos_token;

  // First step on the decoder model, which also gives the whole cache.
  auto step_start = Clock::now();
  // The decoder sees just the start token here. The present names are asked for in cache order,
  // which puts names.present[j] in outputs[1 + j].
  auto first = run_decoder(engine, {engine.spec.decoder_start_token}, {1, 1}, encoder_output, encoder_mask, mask_shape, {1},
                           names.present, "Decoder inference failed: ", "Missing logits in decoder output",
                           "Failed to extract logits as f16 or f32");
  if (!first) return std::unexpected(first.error());
  const auto t1 = pick_last(first->logits, eos);
  if (!t1) return std::unexpected(failed("Failed to extract logits as f16 or f32"));
  // The logits are read from outputs[0], which the loop below does not touch; it moves out only
  // the outputs after it.
  chosen.add(first->logits, *t1);
  // The inputs of every later step, in order: the encoder mask, the previous token, then the
  // cache of each layer (decoder key, decoder value, encoder key, encoder value), which stays
  // in the runtime's values: each step's decoder side replaces the one before, the encoder side
  // stays as the first step gave it.
  std::vector<Value> step_inputs(2 + layers * 4);
  for (std::size_t j = 0; j < layers * 4; ++j) {
    // The cache goes back into the model without conversion, so a type that differs from the
    // encoder output's is caught here and not in a later run.
    if (auto checked = check_present(*engine.decoder, names.present[j], kind); !checked) {
      return std::unexpected(checked.error());
    }
    step_inputs[2 + j] = std::move(first->outputs[1 + j]);
  }
  step_ms.push_back(ms_since(step_start));

  std::vector<std::int64_t> result;
  // The end token came at once: the translation is empty, yet its probability is still reported,
  // as it tells how sure the decoder was of saying nothing.
  if (*t1 == eos) {
    chosen.report(mean_log_probability);
    return result;
  }
  result.push_back(*t1);

  // The order has to match `step_inputs`: the mask in slot 0, the token in slot 1, and the cache
  // from slot 2. The pointers lead into the shared names, which stay for the life of the process.
  std::vector<const char*> step_input_names{"encoder_attention_mask", "input_ids"};
  step_input_names.reserve(step_inputs.size());
  for (const auto& n : names.past) step_input_names.push_back(n.c_str());
  std::vector<const char*> step_output_names{"logits"};
  // The encoder side is not asked for again, so a layer has two outputs here against four inputs:
  // layer i's key comes at 1 + 2i and its value at 2 + 2i.
  for (std::size_t i = 0; i < layers; ++i) {
    step_output_names.insert(step_output_names.end(), {names.present[i * 4].c_str(), names.present[i * 4 + 1].c_str()});
  }
  std::vector<Value> step_outputs(step_output_names.size());
  // The previous token, which the "input_ids" value reads at every step.
  std::vector<std::int64_t> previous{*t1};
  static const std::vector<std::int64_t> kOneByOne{1, 1};

  // The outputs every later step reads, checked once: the session does not change.
  if (max_decode_length >= 2) {
    // Needed only from the second token on. With a limit of 1 the decoder's first step has given
    // all there is, and a model without this session does not fail.
    if (!engine.decoder_with_past) return std::unexpected(failed("decoder_with_past_model not loaded"));
    inference::Session& past = *engine.decoder_with_past;
    if (!past.has_output("logits")) return std::unexpected(failed("Missing logits in decoder_with_past output"));
    for (std::size_t i = 0; i < layers; ++i) {
      for (std::size_t k = 0; k < 2; ++k) {
        const std::string& n = names.present[i * 4 + k];
        if (!past.has_output(n)) return std::unexpected(failed("Missing " + n + " in decoder output"));
      }
    }
    // The session's output types do not change from one run to the next: checked once for all.
    for (std::size_t i = 0; i < layers; ++i) {
      for (std::size_t k = 0; k < 2; ++k) {
        if (auto checked = check_present(past, names.present[i * 4 + k], kind); !checked) {
          return std::unexpected(checked.error());
        }
      }
    }
    // Both values are made once and used by every step. They read `encoder_mask` and `previous` in
    // place, so neither vector may be resized from here on.
    auto mask_value = past.value_over(tensor_of(encoder_mask, mask_shape));
    auto token_value = past.value_over(tensor_of(previous, kOneByOne));
    if (!mask_value || !token_value) {
      return std::unexpected(failed("Decoder with past inference failed: " +
                                    (mask_value ? token_value.error() : mask_value.error())));
    }
    step_inputs[0] = std::move(*mask_value);
    step_inputs[1] = std::move(*token_value);
  }

  std::size_t period = 0;
  // Counting starts at 2 because the first token came from the decoder. At step s the result holds
  // s - 1 tokens, so a limit of 256 means at most 255 runs of this session.
  for (std::uint64_t step = 2; step <= max_decode_length; ++step) {
    step_start = Clock::now();
    // Writing into the buffer is what feeds the token to the model: step_inputs[1] lies over it.
    // Only the newest token goes in, since the cache stands for the earlier ones.
    previous.front() = result.back();
    auto ran = engine.decoder_with_past->run(step_input_names, step_inputs, step_output_names, step_outputs);
    if (!ran) return std::unexpected(failed("Decoder with past inference failed: " + ran.error()));
    const auto logits = logits_of(step_outputs.front());
    const auto t = logits ? pick_last(*logits, eos) : std::nullopt;
    if (!t) return std::unexpected(failed("Failed to extract logits as f16 or f32"));
    // The new decoder side takes the place of the old one for the next step. For layer 3, outputs
    // 7 and 8 go to inputs 14 and 15, while 16 and 17, the encoder side, are left alone. The
    // logits in output 0 stay put, as they are still read below.
    for (std::size_t i = 0; i < layers; ++i) {
      step_inputs[2 + i * 4] = std::move(step_outputs[1 + i * 2]);
      step_inputs[2 + i * 4 + 1] = std::move(step_outputs[1 + i * 2 + 1]);
    }
    step_ms.push_back(ms_since(step_start));

    // The end token counts towards the mean probability but never enters the result.
    if (*t == eos) {
      chosen.add(*logits, *t);
      break;
    }
    // Asked before the token is stored or counted. The cut shortens only the result: the tokens of
    // the removed copies were added to `chosen` earlier and stay in the mean.
    if (phrase_stops(result, copies, *t, period)) {
      KLOG_WARN(ENCDEC_TAG "Decode stopped early: a phrase of {} tokens repeated {} times at step {}, {}ms total", period,
                copies + 1, step, ms_since(start));
      if (repeated != nullptr) *repeated = true;
      chosen.report(mean_log_probability);
      return result;
    }
    chosen.add(*logits, *t);
    result.push_back(*t);
  }
  chosen.report(mean_log_probability);
  // An end token at the last step leaves the result one short of the limit, so the warning is
  // given only when the decoding was cut off by the length. The average covers the model runs, the
  // first one included.
  if (result.size() == max_decode_length) {
    KLOG_WARN(ENCDEC_TAG "Decode hit max length (KV-cache): {}ms total, {}ms/token avg", ms_since(start),
              average(step_ms));
  }
  return result;
}

std::expected<std::vector<std::int64_t>, InferenceError> decode_without_past(const EncoderDecoderEngine& engine,
                                                                             std::uint64_t max_decode_length,
                                                                             const EncoderOutput& encoder_output,
                                                                             std::span<const std::int64_t> mask,
                                                                             std::size_t copies,
                                                                             double* mean_log_probability) {
  ChosenTokens chosen;
  OneText run(mask);
  auto& [start, step_ms, encoder_mask, mask_shape] = run;
  const std::int64_t eos = engine.spec.eos_token;
  // `sequence` is what the model reads, and it starts with the start token; `result` is what the
  // caller gets. Both gain a token together, so `sequence` stays one longer.
  std::vector<std::int64_t> sequence{engine.spec.decoder_start_token};
  std::vector<std::int64_t> result;
  std::size_t period = 0;
  for (std::uint64_t step = 0; step < max_decode_length; ++step) {
    const auto step_start = Clock::now();
    // The whole sequence goes in again at each step: after three tokens the shape is [1, 4].
    // Nothing is padded, so the mask is all ones. Work per step grows with the length, which the
    // cached decoding avoids.
    const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(sequence.size())};
    const std::vector<std::int64_t> ones(sequence.size(), 1);
    auto ran = run_decoder(engine, sequence, shape, encoder_output, encoder_mask, mask_shape, ones, {},
                           "Decoder inference failed: ", "Missing logits in decoder output",
                           "Failed to extract logits as f32 or f16");
    if (!ran) return std::unexpected(ran.error());
    // The model answers for every position of the sequence, but only the last one predicts a new
    // token.
    const auto t = pick_last(ran->logits, eos);
    if (!t) return std::unexpected(failed("Failed to extract logits as f32 or f16"));
    step_ms.push_back(ms_since(step_start));
    if (*t == eos) {
      chosen.add(ran->logits, *t);
      break;
    }
    // Leaves the loop and does not return, so that the mean probability is still reported below.
    if (phrase_stops(result, copies, *t, period)) {
      // `step` starts at 0 here, hence the added 1, which makes the number comparable with the
      // line of the cached decoding.
      KLOG_WARN(ENCDEC_TAG "Decode stopped early: a phrase of {} tokens repeated {} times at step {}, {}ms total", period,
                copies + 1, step + 1, ms_since(start));
      break;
    }
    chosen.add(ran->logits, *t);
    result.push_back(*t);
    sequence.push_back(*t);
  }
  chosen.report(mean_log_probability);
  // With a limit of 0 nothing ran: there is no average to report.
  if (max_decode_length > 0 && result.size() == max_decode_length) {
    KLOG_WARN(ENCDEC_TAG "Decode hit max length: {}ms total, {}ms/token avg", ms_since(start), average(step_ms));
  }
  return result;
}

// ---- one text, beam search

namespace {

// The log-probabilities of the last V logits (V the last dimension); empty when they cannot be read.
std::vector<float> last_log_softmax(const Logits& logits) {
  // An empty row is the sign of failure: each caller must test for it before it ranks tokens.
  if (logits.shape.empty() || logits.shape.back() <= 0) return {};
  const auto vocab = static_cast<std::size_t>(logits.shape.back());
  if (logits.size() < vocab) return {};
  const std::size_t offset = logits.size() - vocab;
  std::vector<float> row(vocab);
  for (std::size_t j = 0; j < vocab; ++j) {
    const float v = logits.kind == Array::Kind::F16 ? inference::half_to_float(logits.f16[offset + j]) : logits.f32[offset + j];
    // With minus infinity a NaN logit ranks last and has probability 0. It also keeps NaN out of
    // the sort in decode_beams(), whose comparison needs a consistent order.
    row[j] = std::isnan(v) ? -std::numeric_limits<float>::infinity() : v;
  }
  // Same scheme as last_log_probability(), but for the whole row at once. For logits [1, 1], `top`
  // is 1, the sum is 2, and `log_sum` is about 1.693, so both entries become about -0.693. The sum
  // is kept in double because a vocabulary has many small terms.
  const float top = *std::ranges::max_element(row);
  if (!std::isfinite(top)) return {};
  double sum = 0.0;
  for (float v : row) sum += std::exp(static_cast<double>(v - top));
  const auto log_sum = static_cast<float>(std::log(sum)) + top;
  for (float& v : row) v -= log_sum;
  return row;
}

// A cache the decoder with past gave (or the decoder's first step): per layer the decoder key and
// value it adds to. The encoder key and value of every layer stay the first step's.
struct BeamCache {
  // Shared by every beam grown from the same parent and not changed after it is filled: a step
  // makes a new one and leaves its parent's as it was.
  std::vector<Value> decoder_side;  // layer i's key at 2i, value at 2i + 1
};

struct Beam {
  // Starts empty, without the start token. All live beams of a round have the same number of
  // tokens, so their scores can be compared as sums.
  std::vector<std::int64_t> tokens;
  double score = 0.0;                        // sum of the tokens' log-probabilities
  std::shared_ptr<const BeamCache> cache;    // after the last token
  std::vector<float> next;                   // log-probabilities of the token after it
};

// A value over a tensor another value holds (no copy): the holder stays alive while it is used.
std::expected<Value, std::string> alias_of(const inference::Session& session, const Value& held,
                                           std::vector<std::int64_t>& shape) {
  // Several beams may continue from one cache, so its tensors are lent to a run and not moved into
  // it. The const_cast only fits the type of the reference; the tensor serves as an input. `shape`
  // is written for the caller, who keeps it until the run is over.
  auto view = held.view();
  if (!view) return std::unexpected(view.error());
  shape = std::move(view->shape);
  TensorRef ref;
  ref.type = view->type;
  ref.data = const_cast<void*>(view->data);
  ref.count = view->count;
  ref.shape = shape;
  return session.value_over(ref);
}

}  // namespace

std::expected<std::vector<std::int64_t>, InferenceError> decode_beams(const EncoderDecoderEngine& engine,
                                                                      std::uint64_t max_decode_length,
                                                                      const EncoderOutput& encoder_output,
                                                                      std::span<const std::int64_t> mask,
                                                                      std::size_t beams, bool* ended,
                                                                      std::span<const std::int64_t> not_first,
                                                                      std::size_t copies, double* mean_log_probability) {
  // Set first, so that error returns and an empty outcome leave false and NaN behind.
  if (ended != nullptr) *ended = false;
  if (mean_log_probability != nullptr) *mean_log_probability = std::nan("");
  OneText run(mask);
  const std::size_t layers = engine.spec.cache_layers;
  const CacheNames& names = cache_names(layers);
  const Array::Kind kind = encoder_output.kind;
  const std::int64_t eos = engine.spec.eos_token;
  // A request for 0 beams is treated as 1. The code below relies on this: worst_finished() is
  // asked only when at least `beams` translations, so at least one, are there.
  beams = std::max<std::size_t>(beams, 1);
  // Unlike decode_with_past(), this needs the session whatever the length limit is.
  if (!engine.decoder_with_past) return std::unexpected(failed("decoder_with_past_model not loaded"));
  inference::Session& past = *engine.decoder_with_past;

  auto first = run_decoder(engine, {engine.spec.decoder_start_token}, {1, 1}, encoder_output, run.encoder_mask,
                           run.mask_shape, {1}, names.present, "Decoder inference failed: ",
                           "Missing logits in decoder output", "Failed to extract logits as f16 or f32");
  if (!first) return std::unexpected(first.error());
  for (std::size_t j = 0; j < layers * 4; ++j) {
    if (auto checked = check_present(*engine.decoder, names.present[j], kind); !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (!past.has_output("logits")) return std::unexpected(failed("Missing logits in decoder_with_past output"));
  // The order, key then value for each layer, is what lets step() store output j as decoder_side[j
  // - 1].
  std::vector<const char*> output_names{"logits"};
  for (std::size_t i = 0; i < layers; ++i) {
    for (std::size_t k = 0; k < 2; ++k) {
      const std::string& n = names.present[i * 4 + k];
      if (!past.has_output(n)) return std::unexpected(failed("Missing " + n + " in decoder output"));
      if (auto checked = check_present(past, n, kind); !checked) return std::unexpected(checked.error());
      output_names.push_back(n.c_str());
    }
  }
  // Mask, token, then four cache tensors a layer: step() fills its inputs in the same order.
  std::vector<const char*> input_names{"encoder_attention_mask", "input_ids"};
  for (const auto& n : names.past) input_names.push_back(n.c_str());

  // The encoder side of every layer, as the first step gave it, for all beams.
  std::vector<Value> encoder_side;
  auto root = std::make_shared<BeamCache>();
  for (std::size_t i = 0; i < layers; ++i) {
    // Four outputs a layer follow the logits. Layer 1 has outputs 5 to 8: 5 and 6 become
    // decoder_side[2] and [3], 7 and 8 become encoder_side[2] and [3].
    root->decoder_side.push_back(std::move(first->outputs[1 + i * 4]));
    root->decoder_side.push_back(std::move(first->outputs[1 + i * 4 + 1]));
    encoder_side.push_back(std::move(first->outputs[1 + i * 4 + 2]));
    encoder_side.push_back(std::move(first->outputs[1 + i * 4 + 3]));
  }
  // The search begins with one beam that has no tokens and a score of 0. Its `next` comes from the
  // decoder's first step, so the first round ranks tokens without running the model again.
  std::vector<Beam> live(1);
  live.front().cache = root;
  live.front().next = last_log_softmax(first->logits);
  if (live.front().next.empty()) return std::unexpected(failed("Failed to extract logits as f16 or f32"));

  // One step of the decoder with past: `token` after `parent`'s cache.
  std::vector<std::int64_t> token(1);
  static const std::vector<std::int64_t> kOneByOne{1, 1};
  // One slot for each cache tensor, kept outside the lambda so that the dimensions outlive the
  // values made over them. Each step overwrites them, so two steps must not overlap.
  std::vector<std::vector<std::int64_t>> shapes(layers * 4);
  // Runs the model for one beam and fills its `next` and `cache`. `parent` must not be owned by
  // `into` alone, because `into`'s cache pointer is replaced before this returns.
  auto step = [&](const BeamCache& parent, std::int64_t t, Beam& into) -> std::expected<void, InferenceError> {
    token.front() = t;
    std::vector<Value> inputs;
    inputs.reserve(2 + layers * 4);
    auto mask_value = past.value_over(tensor_of(run.encoder_mask, run.mask_shape));
    auto token_value = past.value_over(tensor_of(token, kOneByOne));
    if (!mask_value || !token_value) {
      return std::unexpected(failed("Decoder with past inference failed: " +
                                    (mask_value ? token_value.error() : mask_value.error())));
    }
    inputs.push_back(std::move(*mask_value));
    inputs.push_back(std::move(*token_value));
    for (std::size_t i = 0; i < layers; ++i) {
      // The order has to follow names.past: decoder key, decoder value, encoder key, encoder
      // value.
      const Value* held[4] = {&parent.decoder_side[i * 2], &parent.decoder_side[i * 2 + 1], &encoder_side[i * 2],
                              &encoder_side[i * 2 + 1]};
      for (std::size_t k = 0; k < 4; ++k) {
        auto alias = alias_of(past, *held[k], shapes[i * 4 + k]);
        if (!alias) return std::unexpected(failed("Decoder with past inference failed: " + alias.error()));
        inputs.push_back(std::move(*alias));
      }
    }
    std::vector<Value> outputs(output_names.size());
    if (auto ran = past.run(input_names, inputs, output_names, outputs); !ran) {
      return std::unexpected(failed("Decoder with past inference failed: " + ran.error()));
    }
    const auto logits = logits_of(outputs.front());
    into.next = logits ? last_log_softmax(*logits) : std::vector<float>{};
    if (into.next.empty()) return std::unexpected(failed("Failed to extract logits as f16 or f32"));
    auto cache = std::make_shared<BeamCache>();
    cache->decoder_side.reserve(layers * 2);
    // Output 0 is the logits and stays behind; it is released with `outputs`, after
    // last_log_softmax() has copied what is needed.
    for (std::size_t j = 1; j < outputs.size(); ++j) cache->decoder_side.push_back(std::move(outputs[j]));
    into.cache = std::move(cache);
    return {};
  };

  // Finished translations, scored by their mean log-probability (a length penalty of 1), and
  // whether each ended with the end token.
  struct Finished {
    // `first` is the mean score and `second` the tokens without the end token.
    double first;
    std::vector<std::int64_t> second;
    bool ended;
  };
  std::vector<Finished> finished;
  // The length is the number of tokens without the end token, whose log-probability is in the
  // score: two tokens of -0.2 and -0.4 and an end of -0.3 give -0.9 / 2 = -0.45. At least 1 is
  // used, so an end token right at the start does not divide by 0.
  const auto mean = [](double score, std::size_t length) { return score / static_cast<double>(std::max<std::size_t>(length, 1)); };
  const auto worst_finished = [&] {
    double worst = std::numeric_limits<double>::infinity();
    for (const auto& f : finished) worst = std::min(worst, f.first);
    return worst;
  };
  const auto add_finished = [&](double score, std::vector<std::int64_t> tokens, bool with_end) {
    // Once the list is full, a newcomer must beat the worst entry; on a tie the earlier one stays.
    if (finished.size() >= beams && score <= worst_finished()) return;
    finished.push_back({score, std::move(tokens), with_end});
    // The list may exceed its size by one for a moment. With two beams, entries of -0.5 and -0.9
    // and a new -0.7, the -0.9 goes.
    if (finished.size() > beams) {
      finished.erase(std::ranges::min_element(finished, {}, [](const auto& f) { return f.first; }));
    }
  };

  // `length` is the number of tokens a beam has once the round is over, so in the first round it
  // is 1.
  for (std::uint64_t length = 1; length <= max_decode_length && !live.empty(); ++length) {
    struct Candidate {
      double score;
      std::size_t beam;
      std::int64_t token;
    };
    std::vector<Candidate> candidates;
    std::vector<std::int64_t> banned;
    for (std::size_t b = 0; b < live.size(); ++b) {
      const std::vector<float>& next = live[b].next;
      // The banned tokens depend on the beam's own tokens, so they are worked out anew for each
      // beam.
      tokens_past_copies(live[b].tokens, copies, banned);
      std::vector<std::int64_t> order(next.size());
      std::iota(order.begin(), order.end(), 0);
      // Twice the beam count leaves room for the end token and for banned ones, which do not give
      // a beam that goes on. In the first round the refused tokens could fill those places, so as
      // many are added: 4 beams and 3 refused tokens look at 11, later rounds at 8.
      const std::size_t keep = std::min(order.size(), 2 * beams + (length == 1 ? not_first.size() : 0));
      // `order` holds token ids, which are also the indexes into `next`. Only the first `keep`
      // have to be in order, so the rest of the vocabulary is not sorted.
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                        [&](std::int64_t a, std::int64_t c) { return next[a] > next[c]; });
      for (std::size_t r = 0; r < keep; ++r) {
        if (length == 1 && std::ranges::find(not_first, order[r]) != not_first.end()) continue;
        if (std::ranges::find(banned, order[r]) != banned.end()) continue;
        candidates.push_back({live[b].score + next[order[r]], b, order[r]});
      }
    }
    // Best first across all beams. The sort is stable, so equal scores stay in the order of their
    // beams and the outcome does not vary between runs.
    std::ranges::stable_sort(candidates, std::greater<>{}, &Candidate::score);
    std::vector<Beam> grown;
    for (std::size_t rank = 0; rank < candidates.size() && grown.size() < beams; ++rank) {
      const Candidate& c = candidates[rank];
      const Beam& parent = live[c.beam];
      if (c.token == eos) {
        // An end token finishes its beam only if it ranks among the first `beams` candidates;
        // further down it is dropped. Either way it takes no place in `grown`, so other candidates
        // can fill all the places.
        if (rank < beams) add_finished(mean(c.score, parent.tokens.size()), parent.tokens, true);
        continue;
      }
      Beam b;
      // Copied, not moved: one parent can have several children among the candidates.
      b.tokens = parent.tokens;
      b.tokens.push_back(c.token);
      b.score = c.score;
      b.cache = parent.cache;  // until its own step below
      grown.push_back(std::move(b));
    }
    // Done once enough are finished and no live one can score better than the worst of them.
    if (finished.size() >= beams &&
        (grown.empty() || mean(grown.front().score, grown.front().tokens.size()) <= worst_finished())) {
      // Emptied so that the beams still going are not added as cut-off translations after the
      // loop.
      live.clear();
      break;
    }
    // At the limit no further token will be chosen, so the grown beams are kept without the model
    // run that would only prepare the next round.
    if (length == max_decode_length) {
      live = std::move(grown);
      break;
    }
    for (Beam& b : grown) {
      // This copy keeps the parent's cache alive: step() reads it and, before returning,
      // overwrites `b.cache`, which may be the last other owner once its siblings have moved on.
      const std::shared_ptr<const BeamCache> parent = b.cache;
      if (auto stepped = step(*parent, b.tokens.back(), b); !stepped) return std::unexpected(stepped.error());
    }
    // The old beams go here, and with them the caches that no beam uses any more.
    live = std::move(grown);
  }
  for (Beam& b : live) add_finished(mean(b.score, b.tokens.size()), std::move(b.tokens), false);
  // Happens when no candidate was left to follow. The caller gets an empty translation, with
  // `ended` false and the mean still NaN.
  if (finished.empty()) return std::vector<std::int64_t>{};
  // Among equal scores the first in the list wins, which is the one finished earlier.
  auto best = std::ranges::max_element(finished, {}, [](const auto& f) { return f.first; });
  if (ended != nullptr) *ended = best->ended;
  if (mean_log_probability != nullptr) *mean_log_probability = best->first;
  KLOG_INFO(ENCDEC_TAG "Beam decode ({} beams): {} tokens, {}ms total", beams, best->second.size(), ms_since(run.start));
  return std::move(best->second);
}

// ---- several texts

std::expected<std::vector<std::vector<std::int64_t>>, InferenceError> decode_batch(
    std::uint64_t max_decode_length, const EncoderDecoderEngine& engine, const EncoderOutput& encoder_output,
    const std::vector<std::vector<std::int64_t>>& masks, std::span<const std::size_t> copies) {
  struct Text {
    // `sequence` is the model's input and begins with the start token; `result` is the translation
    // alone.
    std::vector<std::int64_t> sequence;
    std::vector<std::int64_t> result;
    bool finished = false;
  };
  const std::int64_t eos = engine.spec.eos_token;
  // The masks set the number of texts, so they must be those the encoder output was made with: one
  // for each of its rows, the longest as long as its source length.
  const std::size_t batch = masks.size();
  std::vector<Text> texts(batch);
  for (auto& t : texts) t.sequence.push_back(engine.spec.decoder_start_token);
  std::size_t longest_mask = 0;
  for (const auto& m : masks) longest_mask = std::max(longest_mask, m.size());
  const std::vector<std::int64_t> mask_shape{static_cast<std::int64_t>(batch), static_cast<std::int64_t>(longest_mask)};
  // As in encode_batch(), the size is checked before the product is used for a buffer.
  if (!count_of(mask_shape)) {
    return std::unexpected(failed("Failed to create batch encoder_attention_mask: " + shape_error(mask_shape)));
  }
  std::vector<std::int64_t> encoder_mask(batch * longest_mask, 0);
  for (std::size_t i = 0; i < batch; ++i) {
    std::copy(masks[i].begin(), masks[i].end(), encoder_mask.begin() + static_cast<std::ptrdiff_t>(i * longest_mask));
  }

  for (std::uint64_t step = 0; step < max_decode_length; ++step) {
    // Also true for no texts at all, so an empty batch returns an empty list without a run.
    if (std::ranges::all_of(texts, [](const Text& t) { return t.finished; })) break;
    std::size_t length = 0;
    // Every unfinished text gains one token a step, so all of them have this greatest length; only
    // finished ones are shorter and need padding.
    for (const auto& t : texts) length = std::max(length, t.sequence.size());
    const std::vector<std::int64_t> shape{static_cast<std::int64_t>(batch), static_cast<std::int64_t>(length)};
    if (!count_of(shape)) return std::unexpected(failed("Failed to create batch decoder_input_ids: " + shape_error(shape)));
    // Finished texts keep their row, since the encoder output has a fixed number of rows. Their
    // missing places are 0 in the ids and 0 in the mask.
    std::vector<std::int64_t> ids(batch * length, 0);
    std::vector<std::int64_t> decoder_mask(batch * length, 0);
    for (std::size_t i = 0; i < batch; ++i) {
      const auto row = static_cast<std::ptrdiff_t>(i * length);
      std::ranges::copy(texts[i].sequence, ids.begin() + row);
      std::fill_n(decoder_mask.begin() + row, texts[i].sequence.size(), 1);
    }
    auto ran = run_decoder(engine, ids, shape, encoder_output, encoder_mask, mask_shape, decoder_mask, {},
                           "Batch decoder inference failed: ", "Missing logits in batch decoder output",
                           "Failed to extract batch logits");
    if (!ran) return std::unexpected(ran.error());
    const Logits& logits = ran->logits;
    const std::size_t size = logits.size();
    // The rows are found by computed offsets, so the tensor must have its three dimensions and one
    // row for each text before any of it is read.
    if (logits.shape.size() < 3 || logits.shape[0] != shape[0] || logits.shape[2] < 0) {
      return std::unexpected(failed("Failed to extract batch logits"));
    }
    const auto rows_length = static_cast<std::size_t>(logits.shape[1]);
    const auto vocab = static_cast<std::size_t>(logits.shape[2]);
    // Guards the offsets below: pick_at() does not check them, and without a position in each row
    // there would be no last one to read.
    if (rows_length == 0 || size < batch * rows_length * vocab) {
      return std::unexpected(failed("Failed to extract batch logits"));
    }
    for (std::size_t i = 0; i < batch; ++i) {
      Text& text = texts[i];
      if (text.finished) continue;
      // Reads the last position of row i, which belongs to a real token since an unfinished text
      // fills its row. With 3 positions and a vocabulary of 10, text 1 reads the values from (3 +
      // 2) * 10 = 50 to 59. An empty vocabulary ends every text.
      const std::int64_t t =
          vocab == 0 ? eos : pick_at(logits, ((i * rows_length) + rows_length - 1) * vocab, vocab);
      if (t == eos) {
        text.finished = true;
        continue;
      }
      const std::size_t allowed = i < copies.size() ? copies[i] : kPhraseCopies;
      std::size_t period = 0;
      // The cut applies to `result` only. `sequence` keeps its tokens and goes on as the row of a
      // finished text, whose logits are no longer looked at.
      if (phrase_stops(text.result, allowed, t, period)) {
        KLOG_WARN(ENCDEC_TAG "Batch decode: sequence {} halted - a phrase of {} tokens repeated {} times", i, period,
                  allowed + 1);
        text.finished = true;
        continue;
      }
      // Both lists grow together; this is what keeps the unfinished texts at the same length.
      text.result.push_back(t);
      text.sequence.push_back(t);
    }
  }
  std::vector<std::vector<std::int64_t>> out;
  out.reserve(batch);
  for (auto& t : texts) out.push_back(std::move(t.result));
  return out;
}

}  // namespace encdec
