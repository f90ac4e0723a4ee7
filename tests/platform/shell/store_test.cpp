/*
 * Tests the JSON store that keeps settings as key and value pairs in one file, and the registry
 * that opens such stores by name inside one folder. Values go in and come out as JSON text, and
 * reach the disk through save() or when the registry ends. The tests then read the folder directly
 * or through open_json_store to see what was kept, set aside or refused.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell/store/store.h"

namespace fs = std::filesystem;
using namespace kavrel::platform::shell;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test, named after it. It is emptied before the test and not after, so the
    // files of a failed run can still be looked at.
    dir_ = fs::path(KAVREL_BINARY_DIR) / "test-home" / "store" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(StoreTest, ValuesSurviveASaveAndAReopen) {
  {
    StoreRegistry stores(dir_);
    auto s = stores.open("settings.json");
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE((*s)->set("theme", R"("dark")").has_value());
    ASSERT_TRUE((*s)->set("window", R"({"w": 800, "h": 600, "name": "ü\u0001"})").has_value());
    ASSERT_TRUE((*s)->set("gone", "1").has_value());
    EXPECT_TRUE((*s)->remove("gone"));
    // Text that does not parse is refused and leaves no key behind, as the list of keys after the
    // reopen shows.
    EXPECT_FALSE((*s)->set("bad", "{not json").has_value());
    EXPECT_EQ(stores.open("settings.json")->get(), s->get());  // one store per name
  }  // the registry saves as it ends
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  auto s = open_json_store(dir_ / "settings.json");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->keys(), (std::vector<std::string>{"theme", "window"}));
  EXPECT_EQ((*s)->get("theme"), R"("dark")");
  EXPECT_EQ(nlohmann::json::parse(*(*s)->get("window")), nlohmann::json::parse(R"({"w":800,"h":600,"name":"ü\u0001"})"));
  EXPECT_EQ((*s)->get("gone"), std::nullopt);
}

TEST_F(StoreTest, CorruptFileIsKeptAsideAndTheStoreStartsEmpty) {
  // A truncated object, valid JSON that is not an object, and an empty file all count as corrupt.
  for (const char* content : {"{\"a\": 1", "[1, 2]", ""}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "s.json") << content;
    auto s = open_json_store(dir_ / "s.json");
    ASSERT_TRUE(s.has_value()) << content;
    EXPECT_TRUE((*s)->keys().empty());
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("s.json.corrupt-")) {
        ++aside;
        std::ifstream in(e.path());
        // The copy set aside must hold the old bytes unchanged, so nothing is lost when the store
        // starts afresh.
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), content);
      }
    }
    EXPECT_EQ(aside, 1) << content;
    ASSERT_TRUE((*s)->set("k", "true").has_value());
    ASSERT_TRUE((*s)->save().has_value());
    EXPECT_TRUE(fs::exists(dir_ / "s.json"));
  }
}

TEST_F(StoreTest, NamesCannotLeaveTheFolder) {
  StoreRegistry stores(dir_);
  // Refused are parent and absolute paths, separators, a leading dot, the empty name and a control
  // character.
  for (const char* name : {"../x.json", "/etc/passwd", "a/b.json", ".hidden", "..", "", "a\nb"})
    EXPECT_FALSE(stores.open(name).has_value()) << name;
  EXPECT_TRUE(stores.open("ok_name-1.json").has_value());
}

TEST_F(StoreTest, UnreadableFileIsNotReplaced) {
  fs::create_directories(dir_ / "s.json");  // a folder where the file should be
  // What cannot be read as a file is an error, not corruption: it is neither moved aside nor
  // replaced by an empty store.
  EXPECT_FALSE(open_json_store(dir_ / "s.json").has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "s.json"));
}

}  // namespace
