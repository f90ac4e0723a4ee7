/*
 * Serves update manifests from a map keyed by channel, target and architecture, which can be
 * changed while requests arrive. Each route adds its channel to the path parameters and passes the
 * request to answer, which picks the response and logs the request under the mutex that also
 * guards the map.
 */
#include "devcloud/update_feed.h"

namespace kavrel::devcloud::updates {

std::shared_ptr<UpdateFeed> UpdateFeed::install(Server& server) {
  auto feed = std::shared_ptr<UpdateFeed>(new UpdateFeed());
  for (const char* channel : {"stable", "beta"}) {
    // The channel is literal text in the route, so the lambda must add it as a parameter; it also
    // shares ownership of the feed.
    server.route("GET", std::string("/") + channel + "/{target}/{arch}/{current_version}",
                 [feed, channel = std::string(channel)](const Request& r) {
                   Request with_channel = r;
                   with_channel.params["channel"] = channel;
                   return feed->answer(with_channel);
                 });
  }
  return feed;
}

void UpdateFeed::publish(const std::string& channel, const std::string& target, const std::string& arch,
                         Release release) {
  std::lock_guard lock(mutex_);
  releases_[{channel, target, arch}] = std::move(release);
}

void UpdateFeed::withdraw(const std::string& channel, const std::string& target, const std::string& arch) {
  std::lock_guard lock(mutex_);
  releases_.erase({channel, target, arch});
}

std::vector<FeedRequest> UpdateFeed::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

Response UpdateFeed::answer(const Request& request) {
  // at() throws for a missing parameter, so a direct caller must supply all four, "channel"
  // included.
  FeedRequest seen{request.params.at("channel"), request.params.at("target"), request.params.at("arch"),
                   request.params.at("current_version"), request.header("X-Install-Id"),
                   request.header("X-Release-Channel")};
  Response r;
  {
    std::lock_guard lock(mutex_);
    // The current version is logged but not compared, so a client already on the published release
    // still receives its manifest.
    const auto it = releases_.find({seen.channel, seen.target, seen.arch});
    if (it == releases_.end()) {
      r.status = 204;
    } else if (it->second.status != 200) {
      r.status = it->second.status;
      r.headers.emplace_back("Content-Type", "text/plain");
      r.body = "feed unavailable";
    } else {
      r.headers.emplace_back("Content-Type", "application/json");
      if (!it->second.signature_base64.empty()) {
        r.headers.emplace_back("X-Manifest-Signature", it->second.signature_base64);
      }
      r.body = it->second.manifest;
    }
    seen.status = r.status;
    log_.push_back(std::move(seen));
  }
  return r;
}

}  // namespace kavrel::devcloud::updates
