// The update feed: "GET /{channel}/{target}/{arch}/{current_version}" for the
// channels "stable" and "beta", answered from what a test or the command line
// published for that channel and platform (204, nothing newer, when nothing
// was). The feed signs nothing itself: a release is published with its
// manifest text and the base64 of its minisign signature, which goes out in
// the header "X-Manifest-Signature". Every request is logged with the
// identity headers it carried.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud::updates {

struct Release {
  std::string manifest;          // the document as served
  std::string signature_base64;  // empty: sent without a signature
  int status = 200;              // another status answers it with a short body
};

struct FeedRequest {
  std::string channel;
  std::string target;
  std::string arch;
  std::string current_version;
  std::optional<std::string> install_id;       // "X-Install-Id"
  std::optional<std::string> release_channel;  // "X-Release-Channel"
  int status = 0;
};

class UpdateFeed {
 public:
  // Adds the feed routes to `server`.
  static std::shared_ptr<UpdateFeed> install(Server& server);

  void publish(const std::string& channel, const std::string& target, const std::string& arch, Release release);
  void withdraw(const std::string& channel, const std::string& target, const std::string& arch);

  std::vector<FeedRequest> log() const;

  Response answer(const Request& request);

 private:
  UpdateFeed() = default;
  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, std::string, std::string>, Release> releases_;
  std::vector<FeedRequest> log_;
};

}  // namespace kavrel::devcloud::updates
