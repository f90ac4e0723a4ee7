/*
 * Looks up entry points by name in a small stub library and calls them through the bound pointers.
 * A bind gives either an address or an error text that starts with the requested name, a colon and
 * the reason. The fixture opens the library before a test and closes it afterwards, so a bound
 * pointer must not be used beyond its test. The last test works without the fixture and binds on a
 * null handle.
 */
#include "engine/inference/llama/mtmd_symbols.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/inference/shared_library.h"

namespace kavrel::inference::mtmd {
namespace {

class MtmdBinder : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = ::dlopen(KAVREL_MTMD_STUB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, so the handle can still be null.
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  void* handle_ = nullptr;
};

TEST_F(MtmdBinder, BindsByNameAndReportsMissingOrMalformedNames) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view name;
    bool found;
    std::string_view error_prefix;
  };
  // The sv suffix keeps embedded NULs in the view's length, here 19 characters for both such
  // names. A NUL at the end is accepted; one in the middle is refused, and the error shows the
  // part before it.
  const Case cases[] = {
      {"mtmd_support_audio", true, ""},
      {"mtmd_support_audio\0"sv, true, ""},  // already NUL-terminated
      {"mtmd_input_chunk_get_type", false, "mtmd_input_chunk_get_type: "},
      {"mtmd_\0support_audio"sv, false, "mtmd_: "},
      {"", false, ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string{c.name});
    auto address = bind_symbol(handle_, c.name);
    if (c.found) {
      ASSERT_TRUE(address.has_value()) << address.error();
      EXPECT_EQ(*address, ::dlsym(handle_, "mtmd_support_audio"));
    } else {
      ASSERT_FALSE(address.has_value());
      EXPECT_TRUE(address.error().starts_with(c.error_prefix)) << address.error();
      EXPECT_GT(address.error().size(), c.error_prefix.size()) << "the loader's reason is missing";
    }
  }
}

TEST_F(MtmdBinder, FixedNamesCallIntoTheLibrary) {
  auto support_audio = bind_support_audio(handle_);
  ASSERT_TRUE(support_audio.has_value()) << support_audio.error();
  // The stub answers true for a null context, so no real context is needed.
  EXPECT_TRUE((*support_audio)(nullptr));

  auto embd = bind_get_output_embd(handle_);
  ASSERT_TRUE(embd.has_value()) << embd.error();
  // Element 1 is 0.5 and element 0 is 0.25, so reading the wrong element would show.
  EXPECT_FLOAT_EQ((*embd)(nullptr)[1], 0.5F);

  auto chunk_type = bind_input_chunk_get_type(handle_);
  ASSERT_FALSE(chunk_type.has_value());
  EXPECT_TRUE(chunk_type.error().starts_with("mtmd_input_chunk_get_type: ")) << chunk_type.error();
}

TEST(MtmdBinderAbsent, UnopenedLibraryIsNotAvailable) {
  // The multimodal library is not installed here: opening it fails, and a
  // bind on the handle that never was answers "not available" instead of
  // searching the whole process.
  EXPECT_FALSE(SharedLibrary::open("libmtmd.so").has_value());
  auto bound = bind_support_audio(nullptr);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "mtmd_support_audio: the multimodal library is not available (not opened)");
}

}  // namespace
}  // namespace kavrel::inference::mtmd
