/*
 * Checks which paths a helper process may use. allowed_roots turns a RootInputs into a Confinement
 * record, and the predicates is_allowed_path, is_runtime_dir and is_allowed_library judge a path
 * against that record. Model files may lie anywhere below a root, while a runtime directory must
 * equal a listed one once links are resolved. confined_canonical_path shows how a path is resolved
 * and when that is refused.
 */
#include "engine/inference/helper_process/path_confinement.h"

#include <gtest/gtest.h>

#include "tests/engine/inference/helper_process/helper_fixture.h"

namespace kavrel::inference::helper_process {
namespace {

namespace fs = std::filesystem;
using test::HelperFixture;

TEST(PathConfinement, ModelFilesMustLieUnderTheEnginesOwnFolders) {
  HelperFixture f;
  const fs::path model = f.content / "asr" / "model" / "encoder.onnx";
  HelperFixture::touch(model);
  HelperFixture::touch(f.tmp.path() / "elsewhere" / "secret.onnx");
  HelperFixture::touch(f.prefix / "bin" / "kavrel-client");
  // The link sits inside the content folder but leads out of it. A check on the path text alone
  // would accept the file behind it, so links have to be resolved before comparing.
  fs::create_directory_symlink(f.tmp.path() / "elsewhere", f.content / "asr" / "escape");
  const Confinement record = allowed_roots(f.context.roots);

  struct Case {
    std::string path;
    bool allowed;
  };
  // Files that do not exist yet are judged by where they would lie. The "-other" row starts with
  // the same characters as the data folder but is a sibling, so roots must be compared by whole
  // components, not as string prefixes.
  const Case cases[] = {
      {model.string(), true},
      {"", true},  // optional file not given
      {(f.content / "asr" / "not-yet" / "decoder.onnx").string(), true},
      {(f.data / "runtime" / "lib.so").string(), true},
      {(f.install_runtime / "libsherpa-onnx-c-api.so").string(), true},
      {f.content.string(), true},
      // ".." anywhere refuses, even when it would resolve inside a root.
      {(f.content / "asr" / ".." / "asr" / "model" / "encoder.onnx").string(), false},
      {"asr/model/encoder.onnx", false},
      {(f.content / "asr" / "escape" / "secret.onnx").string(), false},
      {(f.tmp.path() / "elsewhere" / "secret.onnx").string(), false},
      // Neither the executable's folder nor the install prefix above the runtime folder is a root.
      {(f.prefix / "bin" / "kavrel-client").string(), false},
      {(f.prefix / "lib" / "libc.so.6").string(), false},
      // The data folder itself holds state files, not models.
      {(f.data / "vulkan_validation.json").string(), false},
      {(f.data.string() + "-other/model.onnx"), false},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_path(record, c.path), c.allowed) << c.path;
}

TEST(PathConfinement, RuntimeDirectoriesMatchExactlyAfterCanonicalisation) {
  HelperFixture f;
  // Where the resource manager installs "runtime/llama-vulkan-tts" (its role folder).
  const fs::path llama = f.content / "runtime" / "voice-gpu";
  // Only this role folder is created. The "llama-metal" row below is accepted without existing, so
  // a listed directory need not be on disk.
  fs::create_directories(llama);
  fs::create_directory_symlink(llama, f.tmp.path() / "link-to-llama");
  const Confinement record = allowed_roots(f.context.roots);
  struct Case {
    std::string path;
    bool runtime;
  };
  // Being below a runtime directory is not enough: "llama" passes because it is listed itself,
  // "sub" next to it does not. A trailing slash or a link to a listed folder makes no difference.
  const Case cases[] = {
      {f.install_runtime.string(), true},
      {f.install_runtime.string() + "/", true},
      {(f.install_runtime / "llama").string(), true},  // where the install keeps llama.cpp
      {(f.data / "runtime").string(), true},
      {llama.string(), true},
      {(f.tmp.path() / "link-to-llama").string(), true},
      {(f.data / "models" / "runtime" / "llama-metal").string(), true},
      {(f.install_runtime / "sub").string(), false},
      {f.content.string(), false},
      {(f.content / "runtime" / "llama-vulkan-tts").string(), false},
      {(f.prefix / "bin").string(), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_runtime_dir(record, c.path), c.runtime) << c.path;
}

TEST(PathConfinement, NativeLibrariesLoadOnlyFromTheRootsOrTheNamedRuntime) {
  HelperFixture f;
  // Lies outside both roots, so it can be accepted only when it is passed as the named runtime.
  const fs::path ort = f.tmp.path() / "custom" / "libonnxruntime.so";
  HelperFixture::touch(ort);
  const Confinement record = allowed_roots(f.context.roots);
  const std::string ort_text = ort.string();
  EXPECT_TRUE(is_allowed_library(record, (f.install_runtime / "libllama.so").string(), std::nullopt));
  EXPECT_TRUE(is_allowed_library(record, ort.string(), ort_text));
  EXPECT_FALSE(is_allowed_library(record, ort.string(), std::nullopt));
  // Naming a runtime admits that one file and nothing else. The empty path is refused here,
  // although is_allowed_path accepts it as an optional file that was not given.
  EXPECT_FALSE(is_allowed_library(record, "/usr/lib/x86_64-linux-gnu/libllama.so", ort_text));
  EXPECT_FALSE(is_allowed_library(record, "", ort_text));
}

TEST(PathConfinement, WithoutHomeNothingIsAllowed) {
  // With no folder set there are no roots, so a path that names a file has nothing to lie under.
  RootInputs none;
  const Confinement record = allowed_roots(none);
  EXPECT_TRUE(record.runtime_dirs.empty());
  EXPECT_TRUE(record.trusted_roots.empty());
  EXPECT_FALSE(is_allowed_path(record, "/tmp/model.onnx"));
  EXPECT_TRUE(is_allowed_path(record, ""));
}

TEST(PathConfinement, CanonicalPathsKeepMissingTailsAndRefuseWhatTheyCannotPlace) {
  HelperFixture f;
  // The temporary folder may itself be reached through a link, so the expected paths start from
  // its resolved form.
  const auto canonical_tmp = fs::canonical(f.tmp.path());
  EXPECT_EQ(confined_canonical_path((f.tmp.path() / "a" / "b.onnx").string()), canonical_tmp / "a" / "b.onnx");
  EXPECT_EQ(confined_canonical_path((f.tmp.path() / "a" / "." / "b").string()), canonical_tmp / "a" / "b");
  EXPECT_EQ(confined_canonical_path("/"), fs::path("/"));
  // Empty, relative and ".." paths give no value at all, which callers must treat as a refusal. A
  // "." is simply dropped, as two lines above the root case show.
  EXPECT_FALSE(confined_canonical_path(""));
  EXPECT_FALSE(confined_canonical_path("relative/file"));
  EXPECT_FALSE(confined_canonical_path("/tmp/../etc/passwd"));
  // The root directory counts as a component of its own, so an absolute path begins with "/".
  EXPECT_EQ(path_components("/a/b/c"), (Components{"/", "a", "b", "c"}));
}

}  // namespace
}  // namespace kavrel::inference::helper_process
