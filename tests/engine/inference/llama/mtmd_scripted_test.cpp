// The multimodal binding's own paths on a scripted stand-in library (built
// here twice: with and without the batch entry point): the segments made
// from each chunk list, every encoding failure with its text, bitmaps and
// chunk lists freed on every path, the projector without audio, and the two
// shapes of the input text.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/inference/llama/mtmd_context.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::inference::llama {
namespace {

namespace fs = std::filesystem;

// Opens the library file a second time, next to the context under test. The dynamic loader hands
// out the same loaded object for the same file, so a script set here steers the context's calls
// and the counters read here show what those calls left behind.
struct Stub {
  explicit Stub(const fs::path& folder) : folder(folder) {
    handle = ::dlopen((folder / kMtmdLibrary).c_str(), RTLD_LAZY | RTLD_LOCAL);
    // ASSERT macros return from the function and cannot stand in a constructor, so a failed open
    // is recorded here and the tests that set a script check set_script first.
    EXPECT_NE(handle, nullptr) << ::dlerror();
    set_script = reinterpret_cast<void (*)(const char*)>(::dlsym(handle, "stub_set_script"));
    text_len = reinterpret_cast<std::size_t (*)()>(::dlsym(handle, "stub_last_text_len"));
    flags = reinterpret_cast<int (*)()>(::dlsym(handle, "stub_last_flags"));
    alive = reinterpret_cast<int (*)()>(::dlsym(handle, "stub_alive"));
  }
  // Tests declare the stub before the context. Locals are destroyed in reverse order, so the
  // context is gone before this handle closes.
  ~Stub() {
    if (handle != nullptr) ::dlclose(handle);
  }
  RuntimeTrust trust() const { return RuntimeTrust{{folder}, {}}; }
  fs::path folder;
  void* handle = nullptr;
  void (*set_script)(const char*) = nullptr;
  std::size_t (*text_len)() = nullptr;
  int (*flags)() = nullptr;
  // Counts the library's live objects: 1 while just the context exists, 0 once it is dropped.
  int (*alive)() = nullptr;
};

// Floats in one embedding row, as told to init: a 3-row segment must hold 3 * 4 = 12 floats.
constexpr std::int32_t kWidth = 4;

// The temporary stream closes at the end of its statement, so the text is on disk before init gets
// the path.
fs::path projector_file(const fs::path& dir, const std::string& name) {
  const fs::path file = dir / name;
  std::ofstream(file) << "projector";
  return file;
}

// One context serves the whole table, so a failed utterance must leave it usable for the next
// case.
TEST(MtmdScripted, SegmentsAndFailuresOfOneUtterance) {
  Stub stub{KAVREL_MTMD_SCRIPTED_BATCH};
  ASSERT_NE(stub.set_script, nullptr);
  auto dir = kavrel::testing::TempDir::create("mtmd-scripted-");
  ASSERT_TRUE(dir.has_value());
  auto mtmd = MtmdContext::init(stub.folder, projector_file(dir->path(), "mmproj.gguf"), nullptr, kWidth, false,
                                stub.trust());
  ASSERT_TRUE(mtmd.has_value()) << mtmd.error().text();
  EXPECT_TRUE(mtmd->has_batch_api());
  // The same silent samples go into each case; the script alone decides the outcome.
  const std::vector<float> samples(1600, 0.0F);

  using K = MtmdSegment::Kind;
  struct Shape {
    K kind;
    std::size_t count;  // tokens, or rows
  };
  // An empty `error` marks a success case and `shapes` is then compared; otherwise `shapes` is
  // unused. "T1,A2,T1" must give one token, two rows, one token, in that order. Chunk numbers in
  // the errors count from 0: in "T1,N" the null chunk is chunk 1.
  struct Case {
    const char* script;
    std::vector<Shape> shapes;  // on success
    std::string error;          // else
  };
  const Case cases[] = {
      {"T1,A2,T1", {{K::Tokens, 1}, {K::Embeddings, 2}, {K::Tokens, 1}}, ""},
      {"T0,A3", {{K::Embeddings, 3}}, ""},  // an empty text chunk gives no segment
      {"A1,A2", {{K::Embeddings, 1}, {K::Embeddings, 2}}, ""},
      {"T2", {}, "mtmd produced no audio chunk for the utterance"},
      {"", {}, "mtmd produced no audio chunk for the utterance"},
      {"rc1", {}, "mtmd_tokenize: marker/bitmap count mismatch"},
      {"rc7", {}, "mtmd_tokenize rc=7"},
      {"T1,N", {}, "mtmd chunk 1 is null"},
      {"I", {}, "mtmd chunk 0 has unexpected type 1"},
      {"enc", {}, "mtmd_encode_chunk rc=3 on chunk 0"},
      {"embd", {}, "mtmd_get_output_embd empty on chunk 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    stub.set_script(c.script);
    auto encoded = mtmd->encode_audio(samples);
    if (c.error.empty()) {
      ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
      // Fatal on a mismatch, because the loop below indexes both lists with the same `i`.
      ASSERT_EQ(encoded->segments.size(), c.shapes.size());
      for (std::size_t i = 0; i < c.shapes.size(); ++i) {
        const MtmdSegment& s = encoded->segments[i];
        EXPECT_EQ(s.kind, c.shapes[i].kind);
        if (s.kind == K::Tokens) {
          EXPECT_EQ(s.tokens.size(), c.shapes[i].count);
        } else {
          EXPECT_EQ(s.rows, c.shapes[i].count);
          EXPECT_EQ(s.embeddings.size(), s.rows * kWidth);
          // The second float of the first row. Even the smallest audio case, one row, has four
          // floats, so the index exists.
          EXPECT_EQ(s.embeddings[1], 1.0F);
        }
      }
    } else {
      ASSERT_FALSE(encoded.has_value());
      EXPECT_EQ(encoded.error().text(), "llama.cpp call failed: " + c.error);
    }
    // Checked after successes and failures alike, with `encoded` still in scope: a result must
    // hold copies and keep no library object alive.
    EXPECT_EQ(stub.alive(), 1) << "bitmap or chunk list left behind";  // the context only
  }
  // The input text carries the marker's length and parse_special only.
  EXPECT_EQ(stub.text_len(), mtmd->marker().size());
  EXPECT_EQ(stub.flags(), 1);

  // The script is still "embd", yet the error is the bitmap's: empty audio fails before the
  // scripted encoding step is reached.
  auto none = mtmd->encode_audio({});
  ASSERT_FALSE(none.has_value());
  // message() is the bare reason; text() puts "llama.cpp call failed: " in front of it.
  EXPECT_EQ(none.error().message(), "mtmd_bitmap_init_from_audio returned null");
  // Assigning an error destroys the context held until now, while the stub's handle is still open
  // to read the count.
  mtmd = std::unexpected(LlamaError::call_failed("dropped"));
  EXPECT_EQ(stub.alive(), 0);
}

TEST(MtmdScripted, LibraryWithoutTheBatchEntryPointGetsTheShortInputText) {
  Stub stub{KAVREL_MTMD_SCRIPTED_PLAIN};
  ASSERT_NE(stub.set_script, nullptr);
  auto dir = kavrel::testing::TempDir::create("mtmd-plain-");
  ASSERT_TRUE(dir.has_value());
  auto mtmd = MtmdContext::init(stub.folder, projector_file(dir->path(), "mmproj.gguf"), nullptr, kWidth, true,
                                stub.trust());
  ASSERT_TRUE(mtmd.has_value()) << mtmd.error().text();
  EXPECT_FALSE(mtmd->has_batch_api());
  stub.set_script("A2");
  // The flags are recorded during this call, so it has to succeed before they mean anything.
  ASSERT_TRUE(mtmd->encode_audio(std::vector<float>(160, 0.0F)).has_value());
  // Read as {text, add_special, parse_special}: the longer shape would put
  // the length's low byte where add_special stands.
  EXPECT_EQ(stub.flags(), 1);
}

TEST(MtmdScripted, ProjectorsTheBindingRefuses) {
  Stub stub{KAVREL_MTMD_SCRIPTED_BATCH};
  auto dir = kavrel::testing::TempDir::create("mtmd-refused-");
  ASSERT_TRUE(dir.has_value());
  // Both files have the same contents, so the file name is what makes the library answer
  // differently.
  const fs::path vision = projector_file(dir->path(), "vision.gguf");
  const fs::path null_file = projector_file(dir->path(), "null.gguf");
  auto v = MtmdContext::init(stub.folder, vision, nullptr, kWidth, false, stub.trust());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "llama.cpp call failed: " + vision.string() + " is not an audio projector");
  // The refusal comes after the library has made a context, so init has to free it on this path
  // too.
  EXPECT_EQ(stub.alive(), 0) << "the vision-only context is freed";
  auto n = MtmdContext::init(stub.folder, null_file, nullptr, kWidth, false, stub.trust());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "llama.cpp call failed: mtmd_init_from_file returned null for " + null_file.string());
}

}  // namespace
}  // namespace kavrel::inference::llama
