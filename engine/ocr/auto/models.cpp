/*
 * Resolves the model folder a run reads with, trying the nearest place first: a folder the caller
 * already found, then the store's installed resource, then an acquisition. Each step yields an
 * optional path and a miss falls through to the next, so a failure ends as an empty optional. The
 * Cyrillic pack is looked up separately, because a usable set may lack it.
 */
#include "engine/ocr/auto/models.h"

#include <string>
#include <utility>

#include "engine/resources/resource_manager.h"

namespace kavrel::auto_ocr {
namespace {

namespace catalog = ocr::catalog;
using std::filesystem::path;

resources::AcquireRequest model_request(std::string_view id, bool (*ready)(const path&), ModelWait wait) {
  resources::AcquireRequest request;
  request.id = std::string(id);
  request.stall_timeout = wait.stall;
  request.queue_wait_cap = wait.queue_cap;
  request.ready = ready;
  return request;
}

std::optional<path> installed(const resources::ResourceManager* store, std::string_view id) {
  if (!store) return std::nullopt;
  auto record = store->get_resource(id);
  if (!record || !record->installed_path) return std::nullopt;
  return record->installed_path;
}

std::optional<path> paddle_dir_in(const std::optional<path>& root) {
  if (!root) return std::nullopt;
  return catalog::find_paddle_dir(*root);
}

}  // namespace

boost::asio::awaitable<std::optional<ocr::OcrModelPaths>> ensure_ocr_models(
    std::shared_ptr<resources::ResourceManager> store, bool acquire, std::optional<path> present, ModelWait wait) {
  std::optional<path> dir = paddle_dir_in(present);
  if (!dir) dir = paddle_dir_in(installed(store.get(), kPaddleResource));
  if (!dir) {
    // The store is tested here because the lookup above accepts a null one and merely finds
    // nothing.
    if (!acquire || !store) co_return std::nullopt;
    auto acquiring = store->acquire(model_request(kPaddleResource, &catalog::paddle_folder_test, wait));
    auto acquired = co_await std::move(acquiring);
    if (!acquired) co_return std::nullopt;
    // The acquired path is searched like any other root, so a resource without a model folder
    // still gives none.
    dir = catalog::find_paddle_dir(*acquired);
    if (!dir) co_return std::nullopt;
  }
  std::optional<ocr::OcrModelPaths> models = catalog::model_paths_in(std::move(*dir));
  // A missing pack does not fail the set: the paths are then returned with cyrillic_dir unset.
  if (models && !models->cyrillic_dir) {
    if (auto pack = installed(store.get(), kCyrillicResource)) models->cyrillic_dir = catalog::cyrillic_pack_dir(*pack);
  }
  co_return models;
}

boost::asio::awaitable<std::optional<path>> fetch_cyrillic_pack(std::shared_ptr<resources::ResourceManager> store) {
  if (!store) co_return std::nullopt;
  auto acquiring = store->acquire(model_request(kCyrillicResource, &catalog::cyrillic_folder_test, kRunModelWait));
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return std::nullopt;
  co_return catalog::cyrillic_pack_dir(*acquired);
}

}  // namespace kavrel::auto_ocr
