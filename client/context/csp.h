#pragma once
// The content security policy of the application's pages: the fixed policy
// text, and the policy as an ordered list of directives that the page server
// extends with script hashes and nonces.

#include <string>
#include <string_view>
#include <vector>

namespace kavrel::context {

// The policy of every page of this build, six directives:
// default-src, script-src, style-src, connect-src, img-src, font-src.
std::string content_security_policy();

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
  friend bool operator==(const CspDirective&, const CspDirective&) = default;
};

class Csp {
 public:
  // Directives are separated by ";", a name and its sources by white space;
  // empty directives are skipped and a repeated directive keeps the first.
  static Csp parse(std::string_view text);

  const std::vector<CspDirective>& directives() const { return directives_; }
  const CspDirective* find(std::string_view name) const;

  // Makes sure `name` exists and holds 'self', then appends `sources`.
  void extend(std::string_view name, const std::vector<std::string>& sources);

  // "name source source; name source".
  std::string to_string() const;

 private:
  std::vector<CspDirective> directives_;
};

}  // namespace kavrel::context
