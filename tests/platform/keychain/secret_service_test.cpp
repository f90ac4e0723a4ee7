// The Secret Service binding against a real gnome-keyring on a private session
// bus. Each case runs itself again under tests/platform/keychain/with-keyring,
// so that the keyring of the machine's user is never touched.

#include <libsecret/secret.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/keychain/keychain.h"

namespace kavrel::platform::keychain {
namespace {

// Set in the command line that run_in builds. Its presence alone marks the inner run, whatever its
// value; without the mark the inner run would start another one, and so on without end.
constexpr const char* kChildVar = "KAVREL_KEYCHAIN_TEST_CHILD";
constexpr std::string_view kService = "kavrel-keychain-test";

bool in_child() { return std::getenv(kChildVar) != nullptr; }

// Runs this test again inside `mode` of with-keyring; true when it passed there.
::testing::AssertionResult run_in(const std::string& mode) {
  // There is a current test only while one is running, so run_in has to be called from a test
  // body.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // The link names this process by number because /proc/self would mean whichever process opens
  // it, such as the shell. It stays valid since this process waits for the command to end. The
  // quotes let the source folder's path hold spaces.
  std::string cmd = std::string(kChildVar) + "=1 '" KAVREL_SOURCE_DIR "/tests/platform/keychain/with-keyring' " +
                    mode + " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + filter + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return ::testing::AssertionFailure() << "could not start " << cmd;
  std::string output;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The output has been read to its end by now, so the child cannot be stuck on a full pipe while
  // pclose waits for it.
  int status = pclose(pipe);
  // An exit status of 0 is not enough: googletest also exits with 0 when the filter matches no
  // test or the test was skipped. The line counting one passed test rules both out.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "inside with-keyring " << mode << ":\n" << output;
}

TEST(SecretServiceTest, StoresReplacesReadsAndRemovesItems) {
  // The outer run ends here with the inner run's verdict; everything below talks to the keyring of
  // the private session.
  if (!in_child()) {
    EXPECT_TRUE(run_in("unlocked"));
    return;
  }
  auto kc = secret_service();
  auto writable = kc->check_writable();
  EXPECT_TRUE(writable) << writable.error().message;
  auto missing = kc->get(kService, "jwt_token");
  ASSERT_TRUE(missing) << missing.error().message;
  // Two levels: the call succeeded, and the value it holds says that there is no such item.
  EXPECT_EQ(*missing, std::nullopt);
  auto none_removed = kc->remove(kService, "jwt_token");
  ASSERT_TRUE(none_removed) << none_removed.error().message;
  EXPECT_FALSE(*none_removed);

  ASSERT_TRUE(kc->set(kService, "jwt_token", "first"));
  ASSERT_TRUE(kc->set(kService, "other", "second"));
  // The length is given because the text holds a zero byte: 2 + 1 + 6 = 9. Built without it, the
  // string would end after "re", and a value cut short at the zero would go unnoticed.
  ASSERT_TRUE(kc->set(kService, "jwt_token", std::string("re\0placed", 9)));
  EXPECT_EQ(kc->get(kService, "jwt_token").value(), std::string("re\0placed", 9));
  EXPECT_EQ(kc->get(kService, "other").value(), "second");
  // The same key under another service finds nothing: an item is identified by both.
  EXPECT_EQ(kc->get("another-service", "jwt_token").value(), std::nullopt);

  EXPECT_EQ(kc->remove(kService, "jwt_token").value(), true);
  EXPECT_EQ(kc->get(kService, "jwt_token").value(), std::nullopt);
  EXPECT_EQ(kc->remove(kService, "jwt_token").value(), false);
  EXPECT_EQ(kc->get(kService, "other").value(), "second");
}

TEST(SecretServiceTest, LockedCollectionIsReportedNotPrompted) {
  if (!in_child()) {
    EXPECT_TRUE(run_in("unlocked"));
    return;
  }
  auto kc = secret_service();
  // Stored before the lock, so that the failures below come from the lock and not from a missing
  // item.
  ASSERT_TRUE(kc->set(kService, "jwt_token", "kept"));

  // Lock every collection, as a screen lock would.
  GError* error = nullptr;
  // The flag is needed: without the collections loaded, the call below returns no list and nothing
  // would be locked.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_TRUE(service) << (error ? error->message : "");
  GList* collections = secret_service_get_collections(service);
  ASSERT_TRUE(collections);
  GList* locked = nullptr;
  secret_service_lock_sync(service, collections, nullptr, &locked, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  // Both lists hold references of their own, so each element is released along with its list, and
  // then the service.
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  // A locked item must not look like an absent one, or a caller would take a stored token for
  // lost.
  auto got = kc->get(kService, "jwt_token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Error::Kind::Locked) << got.error().message;
  auto set = kc->set(kService, "jwt_token", "new");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, Error::Kind::Locked) << set.error().message;
  auto removed = kc->remove(kService, "jwt_token");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, Error::Kind::Locked) << removed.error().message;
  auto writable = kc->check_writable();
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().kind, Error::Kind::Locked) << writable.error().message;
}

// A Secret Service that the bus starts on demand, in a session where no keyring
// was ever unlocked at a login: it answers, but there is nowhere to keep an item,
// and the check says so before any write is tried.
TEST(SecretServiceTest, ServiceWithoutALoginCollection) {
  if (!in_child()) {
    EXPECT_TRUE(run_in("bare"));
    return;
  }
  auto kc = secret_service();
  auto writable = kc->check_writable();
  ASSERT_FALSE(writable);
  // The exact text is compared, and set() must give the same one, so a change of the wording has
  // to be made here too.
  EXPECT_EQ(writable.error().message, "the keychain has no default collection");
  auto set = kc->set(kService, "jwt_token", "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, writable.error().message);
  // Reading finds nothing and is no error.
  auto got = kc->get(kService, "jwt_token");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, std::nullopt);
}

TEST(SecretServiceTest, NoSecretServiceOnTheBus) {
  if (!in_child()) {
    EXPECT_TRUE(run_in("none"));
    return;
  }
  auto kc = secret_service();
  // Unlike the session with a service but no collection, where reading finds nothing, reading
  // without a service is an error.
  auto got = kc->get(kService, "jwt_token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Error::Kind::NoService) << got.error().message;
  auto set = kc->set(kService, "jwt_token", "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, Error::Kind::NoService) << set.error().message;
  auto removed = kc->remove(kService, "jwt_token");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, Error::Kind::NoService);
  auto writable = kc->check_writable();
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().kind, Error::Kind::NoService) << writable.error().message;
}

}  // namespace
}  // namespace kavrel::platform::keychain
