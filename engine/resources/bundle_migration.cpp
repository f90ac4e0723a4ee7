#include "engine/resources/bundle_migration.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/log/log.h"
#include "engine/models/asr_folder_migration.h"
#include "engine/models/layout_migration.h"
#include "engine/models/role_renames.h"
#include "engine/models/roles.h"
#include "platform/paths/paths.h"

namespace kavrel::resources::bundle_migration {
namespace {

namespace stdfs = std::filesystem;
namespace roles = storage::roles;

bool entry_there(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

bool role_present(const stdfs::path& folder, std::string_view id) {
  const auto* row = roles::find(id);
  return row && row->present(folder);
}
bool encoder_slot_complete(const stdfs::path& f) { return role_present(f, "asr/qwen3-asr-0_6b-encoder-v1"); }
bool ocr_folder_complete(const stdfs::path& f) { return role_present(f, "runtime/paddleocr-v6-small"); }

std::string cause(const std::error_code& ec) { return ec.message(); }

// A shipped folder this process may empty: its folder and its parent are writable.
bool may_empty(const stdfs::path& dir) {
  return ::access(dir.c_str(), W_OK) == 0 && ::access(dir.parent_path().c_str(), W_OK) == 0;
}

Outcome outcome(const BundleEntry& e, Outcome::Kind kind, std::string failure = {}) {
  return Outcome{kind, std::move(failure), std::string(e.id), std::string(e.label)};
}

void log_failure(const BundleEntry& e, const std::string& text) {
  std::string_view consequence = "payload split across bundle and staging; NOT servable this session";
  if (text.starts_with("clear_dst")) consequence = "bundle untouched and keeps serving";
  if (text.starts_with("finalize")) consequence = "payload complete in staging but NOT servable this session";
  KLOG_WARN("[BUNDLE-MIGRATE] {} migration failed ({}); {}", e.id, text, consequence);
}

Outcome migrate_entry(const BundleEntry& e, const RunInput& in) {
  const auto bundle = bundle_dir(e, in.places);
  const stdfs::path dst = destination_dir(e, in.roots);
  const stdfs::path staging = staging_dir(e, in.roots);
  std::error_code ec;
  if (is_durable(e, in.roots)) {
    if (entry_there(staging)) stdfs::remove_all(staging, ec);
    return outcome(e, Outcome::Kind::Durable);
  }
  const bool has_bundle = bundle && entry_there(*bundle);
  const bool has_staging = entry_there(staging);
  if (!has_bundle && !has_staging) return outcome(e, Outcome::Kind::NoSource);
  if (has_bundle && !has_staging && !e.payload(*bundle)) return outcome(e, Outcome::Kind::PartialSource);
  if (entry_there(dst)) {
    stdfs::remove_all(dst, ec);
    if (ec) return outcome(e, Outcome::Kind::Failed, "clear_dst:" + cause(ec));
  }
  if (has_bundle) {
    const bool keep = in.from_build_tree || !may_empty(*bundle);
    if (auto failed = move_tree(*bundle, staging, keep)) return outcome(e, Outcome::Kind::Failed, "move:" + *failed);
    if (!keep) stdfs::remove(*bundle, ec);
  }
  if (!e.payload(staging)) return outcome(e, Outcome::Kind::Failed, "incomplete");
  if (const auto* row = roles::find(e.id); row && row->rename) {
    const auto renamed = roles::apply_renames(staging, row->rename);
    if (renamed.kind == roles::RenameOutcome::Kind::io_error)
      KLOG_WARN("[BUNDLE-MIGRATE] {} keeps its file names: {}", e.id, renamed.error);
  }
  stdfs::create_directories(dst.parent_path(), ec);
  ec.clear();
  stdfs::rename(staging, dst, ec);
  if (ec) return outcome(e, Outcome::Kind::Failed, "finalize:" + cause(ec));
  return outcome(e, Outcome::Kind::Migrated);
}

struct Once {
  std::mutex lock;
  std::condition_variable done;
  bool running = false;
  std::optional<std::vector<Outcome>> list;
};
Once& once() {
  static Once instance;
  return instance;
}

}  // namespace

const std::vector<BundleEntry>& table() {
  static const std::vector<BundleEntry> t{
      {"asr/qwen3-asr-0_6b-encoder-v1", "qwen_encoder", "asr/qwen3-asr-0_6b-encoder-v1",
       "asr/qwen3-asr-0_6b-encoder-v1", encoder_slot_complete, true, true},
      {"asr/qwen3-asr-0_6b-fp16", "qwen", "asr/qwen3-asr-0_6b-fp16", "asr/qwen3-asr-0_6b-fp16",
       small_model_payload_present, true, true},
      {"asr/zipformer-en", "zip_en", "asr/zipformer-en", "asr/zipformer-en", transducer_dir_complete, true, true},
      {"asr/zipformer-zh", "zip_zh", "asr/zipformer-zh", "asr/zipformer-zh", transducer_dir_complete, true, true},
      {"runtime/paddleocr-v6-small", "ocr", "ocr/paddle", "ocr/paddle", ocr_folder_complete, true, true},
      {"segmenters/sat-3l-sm", "sat", "segmenters/sat-3l-sm", "segmenters/sat-3l-sm", segmenter_payload_present,
       false, false},
  };
  return t;
}

const BundleEntry* find(std::string_view id) {
  for (const auto& e : table())
    if (e.id == id) return &e;
  return nullptr;
}

std::string Outcome::word() const {
  switch (kind) {
    case Kind::Migrated: return label + "=migrated";
    case Kind::Durable: return label + "=durable";
    case Kind::NoSource: return label + "=nosrc";
    case Kind::PartialSource: return label + "=partial_src";
    case Kind::Steam: return label + "=steam";
    case Kind::Failed: return label + "=failed:" + failure;
  }
  return label;
}

Roots roots() {
  const auto dirs = storage::storage_dirs(platform::PathEnv::from_process());
  return Roots{dirs.data_dir, dirs.content_root};
}

stdfs::path destination_dir(const BundleEntry& e, const Roots& r) {
  if (const auto* row = roles::find(e.id)) return roles::join_components(*row, r.content_root);
  return r.data_dir / e.legacy_rel;
}

stdfs::path staging_dir(const BundleEntry& e, const Roots& r) {
  return storage::migrate::sibling_with_suffix(destination_dir(e, r), roles::find(e.id) ? ".seeding" : ".migrating");
}

std::optional<stdfs::path> bundle_dir(const BundleEntry& e, const BundlePlaces& places) {
  if (!places.resources_dir) return std::nullopt;
  return roles::resolve_legacy_dir(*places.resources_dir, *places.resources_dir / "models" / e.bundle_rel);
}

bool is_durable(const BundleEntry& e, const Roots& r) {
  const stdfs::path dst = destination_dir(e, r);
  if (e.payload(dst)) return true;
  const stdfs::path legacy = r.data_dir / e.legacy_rel;
  return legacy != dst && e.payload(legacy);
}

std::optional<std::string> move_tree(const stdfs::path& source, const stdfs::path& target, bool keep_source) {
  std::error_code ec;
  stdfs::create_directories(target, ec);
  if (ec) return cause(ec);
  stdfs::directory_iterator it{source, ec};
  if (ec) return cause(ec);
  for (; it != stdfs::directory_iterator{}; it.increment(ec)) {
    if (ec) return cause(ec);
    const stdfs::path from = it->path();
    const stdfs::path to = target / from.filename();
    const auto type = it->symlink_status(ec).type();
    if (ec) return cause(ec);
    if (type == stdfs::file_type::directory) {
      if (auto failed = move_tree(from, to, keep_source)) return failed;
      if (!keep_source) stdfs::remove(from, ec);
      ec.clear();
      continue;
    }
    if (entry_there(to)) {
      stdfs::remove(to, ec);
      if (ec) return cause(ec);
    }
    if (!keep_source) {
      stdfs::rename(from, to, ec);
      if (!ec) continue;
      ec.clear();
    }
    if (type == stdfs::file_type::symlink) {
      stdfs::copy_symlink(from, to, ec);
    } else {
      stdfs::copy_file(from, to, ec);
    }
    if (ec) return cause(ec);
    if (!keep_source) {
      stdfs::remove(from, ec);
      if (ec) return cause(ec);
    }
  }
  if (ec) return cause(ec);
  return std::nullopt;
}

std::vector<Outcome> run(const RunInput& in) {
  std::vector<Outcome> out;
  if (!in.places.executable_dir) return out;
  if (in.distribution != http::Distribution::Standalone) {
    for (const auto& e : table()) out.push_back(outcome(e, Outcome::Kind::Steam));
    return out;
  }
  for (const auto& e : table()) {
    Outcome o = migrate_entry(e, in);
    if (o.kind == Outcome::Kind::Migrated) KLOG_INFO("[BUNDLE-MIGRATE] {} moved from installer bundle to data dir", e.id);
    if (o.kind == Outcome::Kind::Failed) log_failure(e, o.failure);
    out.push_back(std::move(o));
  }
  return out;
}

void ensure_ran() {
  auto& o = once();
  {
    std::unique_lock lock(o.lock);
    if (o.list) return;
    if (o.running) {
      o.done.wait(lock, [&] { return o.list.has_value(); });
      return;
    }
    o.running = true;
  }
  std::vector<Outcome> list;
  try {
    const auto env = platform::PathEnv::from_process();
    const auto dirs = storage::storage_dirs(env);
    // The folders of older builds first, so the role layout is what the move below finds.
    storage::asr_folders::migrate_once(dirs);
    storage::migrate::run_once(dirs);
    RunInput in;
    in.places = bundle_places(env);
    in.roots = Roots{dirs.data_dir, dirs.content_root};
    in.distribution = http::client_identity().distribution;
    if (auto paths = platform::resolve_paths(env)) in.from_build_tree = paths->from_build_tree;
    list = run(in);
  } catch (const std::exception& e) {
    KLOG_WARN("[BUNDLE-MIGRATE] migration stopped: {}", e.what());
  }
  std::lock_guard lock(o.lock);
  o.list = std::move(list);
  o.done.notify_all();
}

std::optional<std::vector<Outcome>> outcomes() {
  std::lock_guard lock(once().lock);
  return once().list;
}

std::optional<std::string> storage_report(const std::optional<std::vector<std::string>>& layout_report,
                                          const std::optional<std::vector<Outcome>>& list) {
  std::string out;
  auto add = [&](const std::string& word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  if (layout_report)
    for (const auto& line : *layout_report) add(line);
  if (list) {
    const bool worth = std::ranges::any_of(
        *list, [](const Outcome& x) { return x.kind == Outcome::Kind::Migrated || x.kind == Outcome::Kind::Failed; });
    if (worth)
      for (const auto& x : *list) add(x.word());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> storage_report() {
  return storage_report(storage::migrate::run_layout_migration(), outcomes());
}

}  // namespace kavrel::resources::bundle_migration
