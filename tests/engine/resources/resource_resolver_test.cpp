// Finding a resource's folder from fixed places only: the installed layout,
// then the shipped copy; environment overrides are ignored.

#include "engine/resources/resource_resolver.h"

#include <cstdlib>

#include <gmock/gmock.h>

#include "tests/engine/resources/fixture.h"

namespace kavrel::resources {
namespace {

using testing::put;

// Turns "category/name" ids into keys and checks which folder a resolver gives for each. path_for
// names the installed location even when nothing exists there, while resolve also needs the wanted
// file to be found. The fixture's resolvers look under a temporary folder that the tests fill step
// by step, so the order of put and resolve calls matters.
TEST(ResourceKey, ParseAndNames) {
  auto key = ResourceKey::parse("runtime/a/b");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->category, "runtime");
  // Only the first slash splits the id; later ones stay in the name and become nested folders,
  // giving runtime, a, b below.
  EXPECT_EQ(key->name, "a/b");
  const std::filesystem::path rel = key->relative_path();
  EXPECT_EQ(std::distance(rel.begin(), rel.end()), 3);
  // Letters are uppercased, and both the slash and hyphens become underscores.
  EXPECT_EQ(ResourceKey::parse("asr/zipformer-en")->override_variable(), "KAVREL_RESOURCE_PATH_ASR_ZIPFORMER_EN");
  EXPECT_EQ(ResourceKey::parse("segmenters/sat-3l-sm")->override_variable(), "KAVREL_RESOURCE_PATH_SEGMENTERS_SAT_3L_SM");
  EXPECT_EQ(ResourceKey::parse("noslash").error(), "ResourceKey::parse: missing '/' in noslash");
}

class ResourceResolving : public testing::TempFolder {
 protected:
  ResourceResolver make() const {
    return ResourceResolver({dir_ / "kavrel" / "models", dir_ / "kavrel" / "content", dir_ / "share", std::nullopt});
  }
};

TEST_F(ResourceResolving, InstalledFolderThenShippedCopy) {
  const auto key = *ResourceKey::parse("asr/some-model");
  const ResourceResolver r = make();
  EXPECT_EQ(r.path_for(key), dir_ / "kavrel" / "models" / "asr" / "some-model");
  EXPECT_FALSE(r.resolve(key, "model.onnx"));
  put(dir_ / "share" / "models" / "asr" / "some-model" / "model.onnx", "shipped");
  // The same resolver missed this file a moment ago, so a miss must not be remembered.
  EXPECT_EQ(r.resolve(key, "model.onnx"), dir_ / "share" / "models" / "asr" / "some-model");
  // An installed folder without the wanted file falls through; with an empty name it is enough.
  put(dir_ / "kavrel" / "models" / "asr" / "some-model" / "other.txt", "x");
  EXPECT_EQ(r.resolve(key, "model.onnx"), dir_ / "share" / "models" / "asr" / "some-model");
  EXPECT_EQ(r.resolve(key, ""), dir_ / "kavrel" / "models" / "asr" / "some-model");
  put(dir_ / "kavrel" / "models" / "asr" / "some-model" / "model.onnx", "installed");
  EXPECT_EQ(r.resolve(key, "model.onnx"), dir_ / "kavrel" / "models" / "asr" / "some-model");
}

TEST_F(ResourceResolving, EnvironmentOverrideIsIgnored) {
  const auto key = *ResourceKey::parse("asr/some-model");
  put(dir_ / "elsewhere" / "model.onnx", "x");
  ::setenv(key.override_variable().c_str(), (dir_ / "elsewhere").c_str(), 1);
  put(dir_ / "kavrel" / "models" / "asr" / "some-model" / "model.onnx", "installed");
  // The resolver is made while the variable is set, so reading it at construction or at lookup
  // would both give the elsewhere folder, which also holds model.onnx.
  EXPECT_EQ(make().resolve(key, "model.onnx"), dir_ / "kavrel" / "models" / "asr" / "some-model");
  ::unsetenv(key.override_variable().c_str());
}

TEST_F(ResourceResolving, RoleIdsUseTheirRoleFolder) {
  const ResourceResolver r = make();
  const auto role = r.path_for(*ResourceKey::parse("asr/zipformer-en"));
  // rfind from position 0 can match only at the start, making this a prefix check: this id lands
  // under content, unlike asr/some-model, which lands under models.
  EXPECT_EQ(role.string().rfind((dir_ / "kavrel" / "content").string(), 0), 0u) << role;
  EXPECT_FALSE(r.role_path_if_present("asr/zipformer-en"));  // nothing installed there
  EXPECT_FALSE(r.role_path_if_present("asr/not-a-role"));
  EXPECT_EQ(r.bundle_resources_dir(), dir_ / "share" / "models");
}

}  // namespace
}  // namespace kavrel::resources
