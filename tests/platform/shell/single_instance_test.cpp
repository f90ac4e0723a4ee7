/*
 * Tests how a launch becomes the primary instance, hands its arguments to a running one, or goes
 * on standalone. The tests of the real implementation work in a fresh temporary folder, where a
 * socket and a lock file represent a running instance. Launches from other processes go through
 * run_helper, whose exit status is 0 after a hand-off, 10 for primary and 11 for standalone, while
 * raw_hand_off writes a frame to the socket itself. What the primary receives reaches the callback
 * given to its guard's listen(), and the Inbox passes it to the waiting test thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/single_instance/single_instance.h"

namespace fs = std::filesystem;
using namespace kavrel::platform::shell;

namespace {

// Runs the helper program (optionally as another user) and returns its exit status.
int run_helper(const std::vector<std::string>& args, uid_t as_uid = 0, bool switch_user = false) {
  std::vector<std::string> all{KAVREL_INSTANCE_HELPER};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer to the strings in `all`, which must not change or go away before execv.
  // The list is built before the fork, so the child has nothing to allocate.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first: once the user id is given up, the process may no longer
    // change its group. Status 99 marks a failed switch and 98 a failed exec, apart from the
    // helper's own codes.
    if (switch_user && (::setgid(as_uid) != 0 || ::setuid(as_uid) != 0)) ::_exit(99);
    ::execv(argv[0], argv.data());
    ::_exit(98);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A helper ended by a signal has no exit status and gives -1, which matches none of the expected
  // codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects hand-offs that may arrive on another thread than the test's; `m` guards `got`, and `cv`
// reports each new entry.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Handoff> got;
  HandoffCallback callback() {
    return [this](Handoff h) {
      std::lock_guard lock(m);
      got.push_back(std::move(h));
      cv.notify_all();
    };
  }
  // Returns a copy made under the lock. The mutex is not recursive, so a test must not call this
  // while it holds `m` itself.
  std::vector<Handoff> snapshot() {
    std::lock_guard lock(m);
    return got;
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a socket path has at most 107 bytes.
    char tmpl[] = "/tmp/kavrel-si-XXXXXX";
    // mkdtemp writes the final name into its argument, which is why the template is a writable
    // array. The folder dir_ below it is not created here, so a claim also has to cope with its
    // absence.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "kavrel";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, dir_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverItsArgumentsAndEnds) {
  auto claim = make_unix_single_instance(dir_)->claim({{"--first"}, "/"});
  ASSERT_EQ(claim.outcome, ClaimOutcome::primary);
  // Exactly 0700 for the folder and 0600 for the socket: group and others get no access.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "instance.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Hand-offs made before listen() are confirmed at once and delivered later.
  EXPECT_EQ(run_helper({"claim", dir_.string(), "/home/x", "kavrel://auth/callback#a=1", "two words", ""}), 0);
  Inbox inbox;
  claim.guard->listen(inbox.callback());
  // A launch without arguments is handed over too, since its working folder still tells the
  // primary that it happened.
  EXPECT_EQ(run_helper({"claim", dir_.string(), "/tmp"}), 0);

  std::unique_lock lock(inbox.m);
  // The predicate is checked before the first wait, so hand-offs that came in earlier are not
  // missed. The time limit turns a lost one into a failure instead of a hang.
  ASSERT_TRUE(inbox.cv.wait_for(lock, std::chrono::seconds(10), [&] { return inbox.got.size() == 2; }));
  // The order of arrival is kept, and so are the space inside an argument and the empty last
  // argument.
  EXPECT_EQ(inbox.got[0], (Handoff{{"kavrel://auth/callback#a=1", "two words", ""}, "/home/x"}));
  EXPECT_EQ(inbox.got[1], (Handoff{{}, "/tmp"}));
}

TEST_F(SingleInstanceTest, SocketLeftByAnEndedInstanceIsTakenOver) {
  // A real instance that dies without cleaning up.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(KAVREL_INSTANCE_HELPER, KAVREL_INSTANCE_HELPER, "hold", dir_.c_str(), nullptr);
    ::_exit(98);
  }
  ::close(out[1]);
  char buf[6] = {};
  // Blocks until the helper has written "ready", so the kill cannot come before it holds the
  // instance. The sixth byte of buf stays zero and ends the string.
  ASSERT_EQ(::read(out[0], buf, 5), 5);
  ::close(out[0]);
  EXPECT_EQ(std::string(buf), "ready");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // SIGKILL leaves no chance to remove the socket file. The wait before this line makes sure that
  // the process is gone before the new claim.
  ASSERT_TRUE(fs::is_socket(dir_ / "instance.sock"));

  auto claim = make_unix_single_instance(dir_)->claim({{}, "/"});
  ASSERT_EQ(claim.outcome, ClaimOutcome::primary);
  Inbox inbox;
  claim.guard->listen(inbox.callback());
  EXPECT_EQ(run_helper({"claim", dir_.string(), "/", "again"}), 0);
}

TEST_F(SingleInstanceTest, BoundSocketWithoutListenerAndNoLockHolderIsTakenOver) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // bind creates the socket file, and closing the descriptor does not remove it. As listen is not
  // called, a connection to it is refused.
  std::strcpy(addr.sun_path, (dir_ / "instance.sock").c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  EXPECT_EQ(run_helper({"claim", dir_.string(), "/"}), 10);  // primary
}

TEST_F(SingleInstanceTest, RunningInstanceThatDoesNotAnswerLeavesAnOrdinaryLaunch) {
  // Someone holds the lock and a socket that accepts but never confirms.
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all);
  int lock = ::open((dir_ / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // flock belongs to the open file, so a helper that opens the lock file anew finds it taken.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir_ / "instance.sock").c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into this queue without an accept call, so the helper
  // connects and then gets no answer.
  ASSERT_EQ(::listen(s, 4), 0);
  EXPECT_EQ(run_helper({"claim", dir_.string(), "/"}), 11);  // standalone
  ::close(s);
  ::close(lock);
}

// Sends a well-formed hand-off ("/" and no arguments) straight to the socket,
// optionally as another user, and returns the byte the listener answered
// with (-1: closed without an answer).
int raw_hand_off(const fs::path& socket_path, bool as_nobody) {
  // The answer travels through a pipe because an exit status has eight bits and could not tell -1
  // from 255.
  int result[2];
  if (::pipe(result) != 0) return -2;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (as_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    // Leaving without a write makes the parent read end of file and return -3, so a failed
    // connection is not mistaken for a refusal, which gives -1.
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(97);
    // After the prefix come the count 1 and the length 1, four bytes each with the lowest first,
    // then the single byte "/". That makes 15 bytes; the send leaves out the literal's closing
    // zero.
    const char frame[] = "KVRL1\n\x01\x00\x00\x00\x01\x00\x00\x00/";
    // A refusing listener may close before the frame is written: go on and read.
    [[maybe_unused]] auto sent = ::send(s, frame, sizeof frame - 1, MSG_NOSIGNAL);
    char c = 0;
    int answer = ::read(s, &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
    if (::write(result[1], &answer, sizeof answer) != sizeof answer) ::_exit(95);
    ::_exit(0);
  }
  ::close(result[1]);
  int answer = -3;
  if (::read(result[0], &answer, sizeof answer) != sizeof answer) answer = -3;
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

TEST_F(SingleInstanceTest, HandOffFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  auto claim = make_unix_single_instance(dir_)->claim({{}, "/"});
  ASSERT_EQ(claim.outcome, ClaimOutcome::primary);
  Inbox inbox;
  claim.guard->listen(inbox.callback());
  // Open the way on purpose so that only the peer check stands between the
  // other user and the listener.
  fs::permissions(root_, fs::perms::all);
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(dir_ / "instance.sock", fs::perms::all);

  // -1 rather than -3 shows that the other user did connect and was then closed off by the
  // listener.
  EXPECT_EQ(raw_hand_off(dir_ / "instance.sock", true), -1);
  EXPECT_TRUE(inbox.snapshot().empty());

  // The same frame from the owner is taken.
  EXPECT_EQ(raw_hand_off(dir_ / "instance.sock", false), 'K');
  std::unique_lock lock(inbox.m);
  ASSERT_TRUE(inbox.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !inbox.got.empty(); }));
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0], (Handoff{{}, "/"}));
}

TEST_F(SingleInstanceTest, FolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  fs::create_directories(dir_);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  auto claim = make_unix_single_instance(dir_)->claim({{}, "/"});
  EXPECT_EQ(claim.outcome, ClaimOutcome::standalone);
  // The note is where a standalone claim carries its reason.
  EXPECT_FALSE(claim.note.empty());
}

TEST_F(SingleInstanceTest, MalformedHandOffIsIgnoredAndTheListenerGoesOn) {
  auto claim = make_unix_single_instance(dir_)->claim({{}, "/"});
  ASSERT_EQ(claim.outcome, ClaimOutcome::primary);
  Inbox inbox;
  claim.guard->listen(inbox.callback());
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir_ / "instance.sock").c_str());
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char junk[] = "KVRL1\n\xff\xff\xff\xff";  // a count far over the limit
  ASSERT_EQ(::write(s, junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
  char c;
  // The read waits until the listener closes its end, so the helper below starts after the bad
  // frame has been dealt with.
  EXPECT_EQ(::read(s, &c, 1), 0);  // closed without a confirmation
  ::close(s);
  EXPECT_EQ(run_helper({"claim", dir_.string(), "/", "after"}), 0);
}

TEST(FakeSingleInstance, DeliversToTheCallbackGivenToItsGuard) {
  FakeSingleInstance fake;
  auto claim = fake.claim({{"a"}, "/w"});
  ASSERT_EQ(claim.outcome, ClaimOutcome::primary);
  // Before listen() the fake reports false and drops the hand-off. `got` therefore ends with one
  // entry, unlike the real guard, which delivers earlier hand-offs later.
  EXPECT_FALSE(fake.deliver({{"x"}, "/"}));
  std::vector<Handoff> got;
  claim.guard->listen([&](Handoff h) { got.push_back(std::move(h)); });
  EXPECT_TRUE(fake.deliver({{"x"}, "/"}));
  EXPECT_EQ(got, (std::vector<Handoff>{{{"x"}, "/"}}));
  EXPECT_EQ(fake.claims, (std::vector<Handoff>{{{"a"}, "/w"}}));
}

}  // namespace
