// Installed content packs: which resource ids a pack on disk serves (the pack
// state names the slot and the slot's folder holds files), what an unreadable
// state serves (nothing), and that the download road marks a pack-served
// resource Ready without asking the service for a byte.

#include <gtest/gtest.h>

#include <regex>

#include "engine/resources/content_packs.h"
#include "engine/resources/resource_downloads.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/engine/resources/fixture.h"

namespace kavrel::resources {
namespace {

namespace rec = ops::records;
using testing::put;

class Packs : public testing::TempFolder {};

// The state file listing one pack under each key.
std::string state_text(std::initializer_list<std::string> keys) {
  ops::records::PackState state;
  for (const auto& key : keys)
    state.packs[key] = {"2", "pack-" + key, key.substr(0, key.find('/')), "sub", 9, {"hotwords.yaml"}, 1700000000};
  return ops::records::pack_state_file_text(state);
}

TEST_F(Packs, AnInstalledPackServesTheIdsOfItsSlot) {
  const auto folder = dir_ / "data";
  put(folder / "packs/hotword/g1/en/hotwords.yaml", "terms: []");
  put(folder / "packs/rnnlm/g1/ja/model.onnx", "lm");
  put(folder / "packs/ocr_chat/g1/chat.json", "{}");
  std::filesystem::create_directories(folder / "packs/npc_profile/g1/ko");  // listed, but empty
  put(folder / packs::kStateFileName, state_text({"hotword/games/g1/EN", "rnnlm/games/g1/ja", "ocr_chat/g1",
                                                  "npc_profile/g1/ko", "no/slot/named"}));
  put(folder / "packs/hotword/g2/en/hotwords.yaml", "on disk but not in the state");
  const std::pair<std::string, bool> cases[] = {
      {"hotword/games/g1/en", true},   {"hotword/games/g1/EN", true},  {"rnnlm/games/g1/ja", true},
      {"rnnlm/games/g1/ja/lodr", true}, {"rnnlm/games/g1/ja/v2", true}, {"ocr_chat/g1", true},
      {"npc_profile/g1/ko", false},    {"hotword/games/g2/en", false}, {"hotword/games/g1/ja", false},
      {"hotword/base_gaming", false},  {"asr/zipformer-en", false},    {"ocr_chat/g1/en", false},
  };
  const auto state = packs::read_state_file(folder);
  ASSERT_EQ(state.packs.size(), 5u);
  for (const auto& [id, served] : cases) {
    EXPECT_EQ(packs::installed_pack_serves(state, folder, id), served) << id;
    EXPECT_EQ(packs::installed_pack_dir(folder, id), served) << id;
  }
}

TEST_F(Packs, AMissingOrUnreadableStateServesNothing) {
  const auto folder = dir_ / "data";
  put(folder / "packs/hotword/g1/en/hotwords.yaml", "terms: []");
  EXPECT_FALSE(packs::installed_pack_dir(folder, "hotword/games/g1/en"));
  const std::string listed = state_text({"hotword/games/g1/en"});
  put(folder / packs::kStateFileName, listed);
  ASSERT_TRUE(packs::installed_pack_dir(folder, "hotword/games/g1/en"));  // what a readable state serves
  // Unreadable: not JSON, cut short, a pack without "files", an older layout, no "schema".
  const std::string without_files = std::regex_replace(listed, std::regex(R"("files": \[[^\]]*\],)"), "");
  ASSERT_NE(without_files, listed);
  for (const std::string& text :
       {std::string("{"), listed.substr(0, listed.size() / 2), without_files,
        std::string(R"({"schema":1,"packs":[{"kind":"hotword","game":"g1","lang":"en"}]})"),
        std::string(R"({"packs":{}})")}) {
    put(folder / packs::kStateFileName, text);
    EXPECT_TRUE(packs::read_state_file(folder).packs.empty()) << text;
    EXPECT_FALSE(packs::installed_pack_dir(folder, "hotword/games/g1/en")) << text;
  }
}

TEST(ChatGeneration, StartsAtOneAndGrowsAtEachReplacedChatPack) {
  EXPECT_EQ(packs::chat_generation("generation_game"), 1u);
  packs::bump_chat_generation("generation_game");
  packs::bump_chat_generation("generation_game");
  EXPECT_EQ(packs::chat_generation("generation_game"), 3u);
  EXPECT_EQ(packs::chat_generation("another_game"), 1u);
}

class PackServedDownload : public testing::DownloadRoad {};

TEST_F(PackServedDownload, AResourceAnInstalledPackServesIsReadyWithoutADownload) {
  ASSERT_TRUE(normalize_owned_slots(std::nullopt) == std::nullopt);
  const auto served = publish("hotword/games/g1/en", "g1-en.bin", testing::noise(64), {}, ResourceCategory::Hotword);
  const auto fetched = publish("hotword/games/g1/ja", "g1-ja.bin", testing::noise(64), {}, ResourceCategory::Hotword);
  const auto folder = packs::packs_folder(dir_ / "share");
  put(folder / "packs/hotword/g1/en/hotwords.yaml", "terms: []");
  put(folder / packs::kStateFileName, state_text({"hotword/games/g1/en"}));

  ASSERT_TRUE(download(served.id));
  EXPECT_TRUE(std::holds_alternative<rec::StateReady>(core_->get_resource(served.id)));
  EXPECT_TRUE(files_->log().empty());
  // A slot without a pack is downloaded as usual.
  ASSERT_TRUE(download(fetched.id));
  EXPECT_EQ(watch_->wait_final(fetched.id), "ready");
  EXPECT_EQ(files_->log().size(), 1u);
}

}  // namespace
}  // namespace kavrel::resources
