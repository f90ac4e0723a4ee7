// The page server over the front end embedded in this build.
#include "client/context/asset_lookup.h"
#include "client/context/asset_table.h"
#include "client/context/csp.h"
#include "core/log/log.h"

namespace kavrel::context {

const AssetTable& embedded_assets() {
  // Created on the first call and kept until the process exits, so callers may hold the reference.
  static const AssetTable table(embedded_asset_data());
  return table;
}

std::optional<Asset> lookup(std::string_view path) {
  static const std::string policy = content_security_policy();
  auto served = serve_asset(embedded_assets(), path, policy);
  // Reached only when "/index.html" is missing too, as it is the last key tried.
  if (!served) {
    KLOG_ERROR("[ASSETS] {}", served.error().message());
    return std::nullopt;
  }
  // An unset policy becomes the empty string, which Asset defines as no header.
  return Asset{std::move(served->bytes), std::move(served->mime_type), served->csp.value_or("")};
}

}  // namespace kavrel::context
