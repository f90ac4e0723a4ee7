#pragma once
// What the webview shell asks of the embedded front end: one request path in,
// the bytes to serve out. Kept free of every other context type.

#include <optional>
#include <string>
#include <string_view>

namespace kavrel::context {

struct Asset {
  std::string bytes;      // decompressed
  std::string mime_type;  // "text/html", "text/javascript", ...
  std::string csp;        // the Content-Security-Policy header value; empty when none is sent
};

// The asset for the path of an application URL ("/", "/overlay?x=1",
// "/assets/bridge.js"), with the index page answering paths that name no file.
// Nothing only when the build holds no index page.
std::optional<Asset> lookup(std::string_view path);

}  // namespace kavrel::context
