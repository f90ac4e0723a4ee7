// A process killed in the middle of a download through its resource manager,
// and the next start of a manager over the same folder: start-up finds the
// interrupted download, the new download continues from the last block the
// record vouches for, and the resource ends Ready with the served bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "devcloud/download_routes.h"
#include "engine/download/download_engine.h"
#include "engine/download/resume.h"
#include "engine/models/integrity.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/resources/resource_operations.h"
#include "engine/resources/resource_reconcile.h"
#include "engine/resources/resource_store.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::resources {
namespace {

using namespace std::chrono_literals;
using devcloud::downloads::Step;
namespace rec = ops::records;

// Fixture in which the child process and the managers built here work over one folder under dir_,
// so what a killed process leaves behind is what the next manager finds. Each call of manager()
// builds a separate manager from the same base folder and API address; it does not run start-up,
// which the test asks for with initialize_manager.
class ManagerRestart : public testing::ServiceFolder {
 protected:
  std::filesystem::path base() const { return dir_ / "kavrel"; }
  ManagerServices services() const {
    ManagerServices s;
    s.http = testing::loopback_builder(*cloud_);
    s.folders = ManagerFolders{base(), false};
    return s;
  }
  std::expected<ManagerParts, ResourceError> manager() const {
    ResourceManagerConfig config;
    config.base_dir = base();
    config.api_base_url = api();
    return build_manager(std::move(config), testing::rt(), services());
  }
};

TEST_F(ManagerRestart, KilledMidDownloadThenResumedByTheNextStartAndReady) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  constexpr std::size_t kSize = 1 << 20;
  // 256 << 10 is 262,144 bytes, a quarter of the 1,048,576 served, so three quarters are left for
  // the resumed request.
  constexpr std::size_t kStall = 256 << 10;
  auto files = devcloud::downloads::DownloadFiles::install(cloud_->server());
  const std::string bytes = testing::noise(kSize);
  files->put("killed.bin", bytes);
  // The stall holds the child at a known byte count for 30 s, so the kill lands between two known
  // states and not at a random point of the transfer.
  files->push("killed.bin", Step{.stall_after = kStall, .stall_for = 30s});
  const std::string id = "asr/killed";

  // The manifest a previous sync left in the store.
  std::filesystem::path install;
  {
  auto first = manager();
  ASSERT_TRUE(first);
  ResourceMetadata e;
  e.id = id;
  e.category = ResourceCategory::Asr;
  e.display_name = id;
  e.version = "1.0.0";
  e.size_bytes = bytes.size();
  testing::put(dir_ / "hash.tmp", bytes);
  // The digest has to be that of the served bytes, since the finished download is checked against
  // this entry.
  e.sha256 = *models::integrity::hash_file(dir_ / "hash.tmp");
  e.url_config = CdnUrl{"https://dl.kavrel.test:" + std::to_string(cloud_->port()) + "/downloads/killed.bin"};
  ResourceManifest m = ResourceManifest::empty();
  m.version = 3;
  m.resources[id] = e;
  // Written straight into the store folder, so the child and the later manager take the entry from
  // disk without a sync.
  testing::put(first->core->store().folder() / kManifestFileName, *ResourceStore::manifest_document(m));
  // Kept outside the block because the first manager is gone by the time the installed files are
  // checked.
  install = first->core->storage_layout(e);
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Named strings keep the argument pointers valid until execl has replaced the process; the
    // order is the one the child's main reads: base, API address, CA file, id.
    const std::string b = base().string(), a = api(), ca = cloud_->ca_cert()->string();
    ::execl(KAVREL_MANAGER_CHILD, KAVREL_MANAGER_CHILD, b.c_str(), a.c_str(), ca.c_str(), id.c_str(), nullptr);
    ::_exit(127);
  }
  // Mid-download: the bytes before the stall are on disk and the record vouches for them.
  download::ResumeManager partials(base() / "downloads");
  bool mid = false;
  int early = 0;
  for (int i = 0; i < 3000 && !mid; ++i) {
    // With WNOHANG this gives 0 while the child runs and its pid once it has ended. That call also
    // reaps it, so the test returns before the kill below could reach a pid that is no longer the
    // child's.
    if (::waitpid(child, &early, WNOHANG) == child) {
      ADD_FAILURE() << "the child ended early with status " << early;
      return;
    }
    std::error_code ec;
    const auto on_disk = std::filesystem::file_size(partials.partial_path(id), ec);
    auto record = partials.load_metadata(id);
    // File size and record must both say 262,144. A kill on the size alone could come before the
    // record is saved, and the resumed request would then start at another offset. Until the
    // partial file exists, ec is set and the loop goes on.
    mid = !ec && on_disk == kStall && record && *record && (*record)->bytes_downloaded == kStall;
    if (!mid) std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  // Reaped before mid is asserted, so no zombie stays behind when the child never got that far.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(mid) << "the child never got to the middle of its download";
  // A child that exited by itself just before the kill would fail here: the test needs an end
  // without any clean-up.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The next start over the same folder.
  files->clear_log();
  auto next = manager();
  ASSERT_TRUE(next);
  const auto svc = services();
  const StartupPlaces places{};
  ASSERT_TRUE(testing::run(initialize_manager(*next, testing::rt(), svc, places)));
  ASSERT_TRUE(next->engine);
  // Nothing in this process is downloading yet, so the state the dead child left must not be shown
  // as Downloading.
  EXPECT_FALSE(std::holds_alternative<rec::StateDownloading>(next->core->get_resource(id)));
  ASSERT_TRUE(testing::run(download_resource(*next->core, *next->urls, next->engine.get(), id)));
  const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait * 3;
  StateRecord state = next->core->get_resource(id);
  // Ends on Ready, on Error or at the deadline; the message below tells the last two apart.
  while (!std::holds_alternative<rec::StateReady>(state) && !std::holds_alternative<rec::StateError>(state) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    state = next->core->get_resource(id);
  }
  ASSERT_TRUE(std::holds_alternative<rec::StateReady>(state))
      << (std::holds_alternative<rec::StateError>(state) ? std::get<rec::StateError>(state).message : "still going");
  // Ready must be in the store too, not only in what the core answers.
  EXPECT_TRUE(std::holds_alternative<rec::StateReady>(*next->core->store().state(id)));
  EXPECT_TRUE(testing::slurp(install / "killed.bin") == bytes) << "the installed file differs from the served bytes";
  auto sidecar = models::integrity::read_sidecar(install);
  ASSERT_TRUE(sidecar && *sidecar);
  EXPECT_TRUE(models::integrity::verify_contents(**sidecar, install, id));
  const auto log = files->log();
  // The log was cleared after the kill, so it holds this manager's requests alone. One 206 at
  // offset 262,144 proves the resume; a download begun again would show offset 0.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].offset, kStall);
  // Ready can be seen before the engine has let go of the task, so this waits up to 12,000 x 5 ms,
  // about 60 s, before looking at what is left on disk.
  for (int i = 0; i < 12000 && next->engine->active_count() > 0; ++i) std::this_thread::sleep_for(5ms);
  std::vector<std::string> left;
  // Lock files may stay; a partial file or a resume record left over fails the test.
  for (auto& name : testing::tree(base() / "downloads"))
    if (!name.ends_with(".partial.lock")) left.push_back(name);
  EXPECT_EQ(left, std::vector<std::string>{});
  // The engine goes first, while the core and the services it was started with still exist.
  next->engine.reset();
}

}  // namespace
}  // namespace kavrel::resources
