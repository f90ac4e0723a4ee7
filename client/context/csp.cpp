/*
 * Writes the fixed policy text and models a policy as directives in their order of appearance. The
 * page server parses the text into a Csp, extends single directives and prints the result for the
 * header. Directive names are compared exactly, with no case folding.
 */
#include "client/context/csp.h"

#include <algorithm>

#include "client/context/build_settings.h"

namespace kavrel::context {

std::string content_security_policy() {
  // The leading space separates each host from the source before it in connect-src. A host absent
  // from the list below cannot be reached from the pages over https unless it is the page's own
  // origin.
  auto https = [](std::string_view host) { return " https://" + std::string(host); };
  std::string connect = "connect-src 'self' ipc: http://ipc.localhost";
  for (std::string_view host : {build::kApiHost, build::kStagingRootHost, build::kModelsHost, build::kWebAppHost,
                                build::kStagingWebAppHost, build::kUpdatesHost, build::kStagingUpdatesHost,
                                build::kReleasesHost, build::kStagingReleasesHost, build::kCdnHost}) {
    connect += https(host);
  }
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " + connect +
         "; img-src 'self' asset: http://asset.localhost data: blob:; font-src 'self' data:";
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

Csp Csp::parse(std::string_view text) {
  Csp csp;
  std::size_t start = 0;
  // The bound includes text.size() so that the piece after a final ";" is visited too; it is empty
  // and gets skipped. Empty text gives a policy without directives.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string> parts = words(text.substr(start, end - start));
    if (!parts.empty() && csp.find(parts.front()) == nullptr) {
      CspDirective d{std::move(parts.front()), {}};
      d.sources.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
      csp.directives_.push_back(std::move(d));
    }
    start = end + 1;
  }
  return csp;
}

const CspDirective* Csp::find(std::string_view name) const {
  // The pointer refers into directives_, so an extend that adds a directive may invalidate it.
  for (const CspDirective& d : directives_) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

void Csp::extend(std::string_view name, const std::vector<std::string>& sources) {
  auto it = std::find_if(directives_.begin(), directives_.end(), [&](const CspDirective& d) { return d.name == name; });
  if (it == directives_.end()) {
    directives_.push_back({std::string(name), {}});
    // push_back may move the elements, so the iterator is taken anew.
    it = directives_.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    // A directive created here no longer falls back to default-src in the browser, so it needs its
    // own 'self'. Extending a missing "script-src" with 'nonce-7' gives "script-src 'self'
    // 'nonce-7'".
    it->sources.insert(it->sources.begin(), "'self'");
  }
  it->sources.insert(it->sources.end(), sources.begin(), sources.end());
}

std::string Csp::to_string() const {
  std::string out;
  for (const CspDirective& d : directives_) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += ' ' + s;
  }
  return out;
}

}  // namespace kavrel::context
