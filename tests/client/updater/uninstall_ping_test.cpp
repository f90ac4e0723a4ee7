// The uninstall scripts: their exact text (CR LF lines, the compact notice,
// the form-encoded survey address), the refusal of an address that would break
// the script's literal, and their removal.
#include <gtest/gtest.h>

#include <fstream>

#include "client/updater/uninstall_ping.h"
#include "tests/support/common/temp_dir.h"

namespace uping = kavrel::client::uninstall_ping;
namespace stdfs = std::filesystem;

namespace {

// Writes the two PowerShell uninstall scripts from one set of PingValues and compares the bytes
// read back with literal text. Files are read in binary mode so that the CR LF endings reach the
// comparison unchanged. write, exists and remove work on a folder, while survey_url is also tested
// by itself because its encoding decides what may stand inside a quoted PowerShell string.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

uping::PingValues ping_values() {
  uping::PingValues v;
  v.install_id_hash = std::string(64, 'c');
  v.app_version = "0.19.2";
  v.channel = "beta";
  v.distribution = "standalone";
  v.notice_url = "http://127.0.0.1:9/api/v1/telemetry/uninstall";
  // The base ends in a slash and the query is joined straight to it, giving "uninstall/?i=".
  v.survey_base = "https://app.kavrel.test/uninstall/";
  return v;
}

}  // namespace

TEST(UninstallPing, WritesBothScriptsLineByLine) {
  auto tmp = kavrel::testing::TempDir::create("uninstall-").value();
  // The test does not create this subfolder, so write has to.
  const stdfs::path dir = tmp.path() / "updater";
  auto values = ping_values();
  ASSERT_TRUE(uping::write(dir, values));
  EXPECT_TRUE(uping::exists(dir));
  const std::string hash(64, 'c');
  // The closing '@ of a PowerShell here-string must start its line, so it directly follows a CR
  // LF. The single-quoted form keeps the JSON literal, while the address is double-quoted so that
  // $Silent is filled in when the script runs. The empty catch keeps a failed request from
  // stopping the uninstall.
  EXPECT_EQ(read_all(dir / uping::kPingFile),
            "param([string]$Silent = \"false\")\r\n"
            "try {\r\n"
            "$body = @'\r\n"
            "{\"schema_version\":1,\"install_id_hash\":\"" + hash +
                "\",\"app_version\":\"0.19.2\",\"channel\":\"beta\",\"distribution\":\"standalone\"}\r\n"
                "'@\r\n"
                "Invoke-RestMethod -Uri \"http://127.0.0.1:9/api/v1/telemetry/uninstall?silent=$Silent\" -Method Post "
                "-Body $body -ContentType \"application/json\" -TimeoutSec 5 -UserAgent \"Kavrel-Uninstall/0.19.2\" | "
                "Out-Null\r\n"
                "} catch {}\r\n");
  // No interface language: "en".
  EXPECT_EQ(read_all(dir / uping::kSurveyFile),
            "param([string]$Silent = \"true\", [string]$Survey = \"false\")\r\n"
            "if ($Survey -eq \"true\" -and $Silent -eq \"false\") {\r\n"
            "try { Start-Process 'https://app.kavrel.test/uninstall/?i=" + hash + "&v=0.19.2&l=en' } catch {}\r\n"
            "}\r\n");
  // The temporary name must be gone once write has returned.
  EXPECT_FALSE(stdfs::exists(dir / "uninstall_ping.ps1.tmp"));

  uping::remove(dir);
  EXPECT_FALSE(uping::exists(dir));
  EXPECT_FALSE(stdfs::exists(dir / uping::kSurveyFile));
  uping::remove(dir);  // nothing there: silently nothing
}

TEST(UninstallPing, SurveyAddressIsFormEncodedAndNeverBreaksTheLiteral) {
  // Form encoding turns the space into "+", while the hyphen in the language tag passes unchanged.
  EXPECT_EQ(uping::survey_url("https://x/uninstall/", "h", "1.0 beta", std::string("zh-Hant")),
            "https://x/uninstall/?i=h&v=1.0+beta&l=zh-Hant");
  // An empty language counts as none and falls back to "en", as std::nullopt does below.
  EXPECT_EQ(uping::survey_url("https://x/uninstall/", "h", "1", std::string("")), "https://x/uninstall/?i=h&v=1&l=en");
  // A quote in a value is encoded; one in the base address cannot be: nothing is written.
  EXPECT_EQ(uping::survey_url("https://x/uninstall/", "h", "1'2", std::nullopt), "https://x/uninstall/?i=h&v=1%272&l=en");
  auto tmp = kavrel::testing::TempDir::create("uninstall-").value();
  auto values = ping_values();
  // The survey script puts the address between single quotes, so this one would end the string
  // right after "it".
  values.survey_base = "https://x/it's/uninstall/";
  const auto refused = uping::write(tmp.path(), values);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "survey url would break the PowerShell literal");
  // The ping script does not contain the survey address, yet it is not written either: one bad
  // value refuses the pair.
  EXPECT_FALSE(uping::exists(tmp.path()));
}
