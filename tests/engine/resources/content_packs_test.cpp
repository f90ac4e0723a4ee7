// Installed content packs: which resource ids a pack on disk serves (the pack
// state names the slot and the slot's folder holds files), what an unreadable
// state serves (nothing), and that the download road marks a pack-served
// resource Ready without asking the service for a byte.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "engine/resources/content_packs.h"
#include "engine/resources/resource_downloads.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/engine/resources/fixture.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::resources {
namespace {

namespace rec = ops::records;
using testing::put;

class Packs : public testing::TempFolder {};

// The state file listing one pack under each key, its kind the key's first part.
rec::PackState state_of(std::initializer_list<std::pair<std::string, std::vector<std::string>>> packs) {
  rec::PackState state;
  // The kind is cut from the key, so "rnnlm/games/g1/ja" gives "rnnlm". Tests that need a mismatch
  // change the entry afterwards.
  for (const auto& [key, files] : packs)
    state.packs[key] = {"2", "pack-" + key, key.substr(0, key.find('/')), "sub", 9, files, 1700000000};
  return state;
}
std::string state_text(std::initializer_list<std::string> keys) {
  rec::PackState state;
  for (const auto& key : keys)
    state.packs[key] = {"2", "pack-" + key, key.substr(0, key.find('/')), "sub", 9, {"hotwords.yaml"}, 1700000000};
  // The text comes from the real writer, so the reader is tested on the format the program itself
  // produces.
  return rec::pack_state_file_text(state);
}
std::filesystem::path state_file(const std::filesystem::path& folder) {
  return folder / packs::kStateFolder / packs::kStateFileName;
}

TEST_F(Packs, AnInstalledPackServesTheIdsOfItsSlot) {
  const auto folder = dir_ / "data";
  // The folder names differ from the first part of the ids: `hotword` lies under `hotwords` and
  // `npc_profile` under `voice_profiles`. The chat pack has no `games` level.
  put(folder / "hotwords/games/g1/en/hotwords.yaml", "terms: []");
  put(folder / "rnnlm/games/g1/ja/model.onnx", "lm");
  put(folder / "rnnlm/games/g1/ja/tokens.txt", "a");
  put(folder / "ocr_chat/g1/chat.json", "{}");
  put(folder / "voice_profiles/games/g1/ko/metadata.json", "{}");
  put(folder / "hotwords/games/g2/en/hotwords.yaml", "on disk but not in the state");
  auto state = state_of({{"hotword/games/g1/en", {"hotwords.yaml"}},
                         {"rnnlm/games/g1/ja", {"model.onnx", "tokens.txt"}},
                         {"ocr_chat/g1", {"chat.json"}},
                         {"npc_profile/g1/ko", {"metadata.json"}},
                         {"no/slot/named", {"x.bin"}}});
  put(state_file(folder), rec::pack_state_file_text(state));
  // An id is matched through its slot, not as plain text. The language may be upper case, and an
  // `rnnlm` id with one more part (`lodr`, `v2`) is served by the pack of its slot. A chat slot
  // has no language, so `ocr_chat/g1/en` matches nothing.
  const std::pair<std::string, bool> cases[] = {
      {"hotword/games/g1/en", true},    {"hotword/games/g1/EN", true},  {"rnnlm/games/g1/ja", true},
      {"rnnlm/games/g1/ja/lodr", true}, {"rnnlm/games/g1/ja/v2", true}, {"ocr_chat/g1", true},
      {"npc_profile/g1/ko", true},      {"hotword/games/g2/en", false}, {"hotword/games/g1/ja", false},
      {"hotword/base_gaming", false},   {"asr/zipformer-en", false},    {"ocr_chat/g1/en", false},
  };
  // The entry whose key names no slot is still read and counted; it just serves no id.
  ASSERT_EQ(packs::read_state_file(folder).packs.size(), 5u);
  for (const auto& [id, served] : cases) {
    // The two calls must agree: the first is given a state in memory, the second reads the state
    // file from the folder.
    EXPECT_EQ(packs::installed_pack_serves(state, folder, id), served) << id;
    EXPECT_EQ(packs::installed_pack_dir(folder, id), served) << id;
  }
}

// Each entry is served as written above; each row spoils it in one way.
TEST_F(Packs, APackIsServedOnlyWithItsKindAndEveryListedFileOnDisk) {
  const auto folder = dir_ / "data";
  const std::string id = "npc_profile/g1/ko";
  const auto pack_dir = folder / "voice_profiles/games/g1/ko";
  struct Case {
    const char* what;
    std::function<void(rec::PackState&)> spoil;
  } cases[] = {
      {"as written", [](rec::PackState&) {}},
      {"kind of another slot", [&](rec::PackState& s) { s.packs[id].kind = "hotword"; }},
      {"no files listed", [&](rec::PackState& s) { s.packs[id].files.clear(); }},
      {"a listed file missing", [&](rec::PackState& s) { s.packs[id].files.push_back("gone.bin"); }},
      {"a listed name that is a folder", [&](rec::PackState& s) { s.packs[id].files.push_back("sub"); }},
      {"a name leaving the folder", [&](rec::PackState& s) { s.packs[id].files.push_back("../ko/metadata.json"); }},
      {"a reserved device name", [&](rec::PackState& s) { s.packs[id].files = {"aux.json"}; }},
      {"stored under an upper-case key", [&](rec::PackState& s) {
         // The entry is copied before the original is erased. Lookups lower-case the language, so
         // a key stored as `KO` is not found even when the id is asked for as `KO`.
         s.packs["npc_profile/g1/KO"] = s.packs[id];
         s.packs.erase(id);
       }},
  };
  // `aux.json` and `sub` really exist, and `../ko/metadata.json` leads back to a real file. Those
  // rows are therefore refused for the name or the kind of entry, not because something is
  // missing.
  put(pack_dir / "metadata.json", "{}");
  put(pack_dir / "embeddings.bin", "KNPC");
  put(pack_dir / "aux.json", "{}");
  std::filesystem::create_directories(pack_dir / "sub");
  for (const auto& c : cases) {
    // A fresh state for each row keeps one row's damage out of the next.
    auto state = state_of({{id, {"metadata.json", "embeddings.bin"}}});
    c.spoil(state);
    put(state_file(folder), rec::pack_state_file_text(state));
    const bool expected = std::string_view(c.what) == "as written";
    EXPECT_EQ(packs::installed_pack_dir(folder, id), expected) << c.what;
    // The language of the id is looked up lower-cased.
    EXPECT_EQ(packs::installed_pack_dir(folder, "npc_profile/g1/KO"), expected) << c.what;
  }
}

TEST(PackFiles, SafeNamesAndStateKeys) {
  const std::pair<std::string, bool> names[] = {
      {"hotwords.yaml", true}, {"model-v2_int8.onnx", true}, {"a", true},         {"", false},
      {".hidden", false},      {"-x", false},                {"a..b", false},     {"name.", false},
      {"a/b", false},          {"a b", false},               {"CON", false},      {"nul.txt", false},
      {"Com3.bin", false},     {"lpt9", false},              {"com0", true},      {"console.txt", true},
      {std::string(128, 'a'), true},                         {std::string(129, 'a'), false},
  };
  // Device names are refused in either case and with an extension, as `nul.txt` and `Com3.bin`
  // show, but only as the whole stem: `console.txt` passes, and so does `com0`. The length limit
  // is 128 characters, with 129 as the first refusal.
  for (const auto& [name, safe] : names) EXPECT_EQ(packs::is_safe_file_name(name), safe) << name;
  using K = ops::PackSlotKind;
  EXPECT_EQ(packs::pack_state_key(K::Hotword, "g", "EN"), "hotword/games/g/en");
  EXPECT_EQ(packs::pack_state_key(K::NpcProfile, "g", "ko"), "npc_profile/g/ko");
  // Without a language the key simply ends in a slash. Making a key does not check the slot;
  // `pack_folder` is what refuses a hotword slot without a language.
  EXPECT_EQ(packs::pack_state_key(K::Rnnlm, "g", std::nullopt), "rnnlm/games/g/");
  EXPECT_EQ(packs::pack_state_key(K::OcrChat, "g", std::nullopt), "ocr_chat/g");
  EXPECT_EQ(packs::pack_state_key(K::ScreenChat, "g", std::nullopt), "screen_chat/g");
  // A voice profile's game must also be a game id (a letter first).
  EXPECT_TRUE(packs::pack_folder("/d", K::Hotword, "1g", "en", "a.yaml"));
  // The same game name passes for a hotword pack just above, so the refusal comes from the slot
  // kind's stricter rule.
  EXPECT_FALSE(packs::pack_folder("/d", K::NpcProfile, "1g", "en", "a.bin"));
  EXPECT_FALSE(packs::pack_folder("/d", K::Hotword, "g", std::nullopt, "a.yaml"));
  // The result is the pack's folder, without the file name that was passed in.
  EXPECT_EQ(packs::pack_folder("/d", K::ScreenChat, "g", std::nullopt, "preset.json"),
            std::filesystem::path("/d/screen_chat/g"));
}

TEST_F(Packs, AMissingOrUnreadableStateServesNothing) {
  const auto folder = dir_ / "data";
  put(folder / "hotwords/games/g1/en/hotwords.yaml", "terms: []");
  EXPECT_FALSE(packs::installed_pack_dir(folder, "hotword/games/g1/en"));
  const std::string listed = state_text({"hotword/games/g1/en"});
  put(state_file(folder), listed);
  // This control shows that the pack on disk is good, so the refusals in the loop below come from
  // the state text alone.
  ASSERT_TRUE(packs::installed_pack_dir(folder, "hotword/games/g1/en"));  // what a readable state serves
  // Unreadable: not JSON, cut short, a pack without "files", an older layout, no "schema".
  const std::string without_files = std::regex_replace(listed, std::regex(R"("files": \[[^\]]*\],)"), "");
  // Guards the pattern above: if the writer's layout changed and nothing was cut out, the case
  // would silently be the readable state again.
  ASSERT_NE(without_files, listed);
  for (const std::string& text :
       {std::string("{"), listed.substr(0, listed.size() / 2), without_files,
        std::string(R"({"schema":1,"packs":[{"kind":"hotword","game":"g1","lang":"en"}]})"),
        std::string(R"({"packs":{}})")}) {
    put(state_file(folder), text);
    // A bad file is read as a state without packs, not as an error, and one broken entry empties
    // the whole state.
    EXPECT_TRUE(packs::read_state_file(folder).packs.empty()) << text;
    EXPECT_FALSE(packs::installed_pack_dir(folder, "hotword/games/g1/en")) << text;
  }
}

TEST(ChatGeneration, StartsAtOneAndGrowsAtEachReplacedChatPack) {
  // The count outlives this test's calls and is kept per game, so the name must not be used by
  // another test in the same process. Asking does not raise it: 1 plus two bumps gives 3.
  EXPECT_EQ(packs::chat_generation("generation_game"), 1u);
  packs::bump_chat_generation("generation_game");
  packs::bump_chat_generation("generation_game");
  EXPECT_EQ(packs::chat_generation("generation_game"), 3u);
  EXPECT_EQ(packs::chat_generation("another_game"), 1u);
}

class PackServedDownload : public testing::DownloadRoad {};

TEST_F(PackServedDownload, AResourceAnInstalledPackServesIsReadyWithoutADownload) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ASSERT_TRUE(normalize_owned_slots(std::nullopt) == std::nullopt);
  // Both resources are published in the same way and could both be downloaded. Only the pack on
  // disk, written below for `en`, makes their outcomes differ.
  const auto served = publish("hotword/games/g1/en", "g1-en.bin", testing::noise(64), {}, ResourceCategory::Hotword);
  const auto fetched = publish("hotword/games/g1/ja", "g1-ja.bin", testing::noise(64), {}, ResourceCategory::Hotword);
  const auto folder = packs::packs_folder(dir_ / "share");
  put(folder / "hotwords/games/g1/en/hotwords.yaml", "terms: []");
  put(state_file(folder), state_text({"hotword/games/g1/en"}));

  // The call succeeds just like a real download, so a caller need not know that a pack answered.
  ASSERT_TRUE(download(served.id));
  EXPECT_TRUE(std::holds_alternative<rec::StateReady>(core_->get_resource(served.id)));
  // Checked before the second download, while an empty log can still prove that no file was
  // requested for the served id.
  EXPECT_TRUE(files_->log().empty());
  // A slot without a pack is downloaded as usual.
  ASSERT_TRUE(download(fetched.id));
  EXPECT_EQ(watch_->wait_final(fetched.id), "ready");
  // The single entry belongs to `ja`, so the log also shows that the pack-served id was not
  // fetched later on.
  EXPECT_EQ(files_->log().size(), 1u);
}

}  // namespace
}  // namespace kavrel::resources
