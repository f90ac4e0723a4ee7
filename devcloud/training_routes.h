// The training-sample service: "POST /api/v1/training/samples" takes
// {"samples": [...]} and answers {"results": [{"sample_id", "status"}]}, each
// sample "accepted" the first time its id is seen and "duplicate" after;
// "POST /api/v1/training/samples/{id}/feedback" records a verdict on a known
// sample and answers {"status": "recorded"} (404 for an unknown sample).
//
// Both need "Authorization: Bearer ..." (401 without); a body that is not an
// object of the expected shape gets 422. Tests script answers with push():
// queued answers go out one per request ahead of the default behaviour.
#pragma once

#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud::training_routes {

inline constexpr const char* kSamplesPath = "/api/v1/training/samples";
inline constexpr const char* kFeedbackPattern = "/api/v1/training/samples/{id}/feedback";

struct Received {
  std::string sample_id;
  std::string body;  // the sample's item as sent (compact JSON)
};

struct Feedback {
  std::string sample_id;
  std::string body;
};

enum class Route { Samples, Feedback };

class TrainingService : public std::enable_shared_from_this<TrainingService> {
 public:
  // Replaces the routes on `server` with a service of its own.
  static std::shared_ptr<TrainingService> install(Server& server);
  void add_to(const std::function<void(std::string method, std::string path, Handler handler)>& add);

  void push(Route route, Response answer);
  // Samples accepted so far, in arrival order.
  std::vector<Received> samples() const;
  std::vector<Feedback> feedback() const;

 private:
  Response handle(Route route, const Request& request);
  Response take_samples(const Request& request);
  Response take_feedback(const Request& request);

  mutable std::mutex m_;
  std::vector<Received> samples_;
  std::vector<Feedback> feedback_;
  std::map<Route, std::deque<Response>> queued_;
};

void add_routes(const std::function<void(std::string method, std::string path, Handler handler)>& add);

}  // namespace kavrel::devcloud::training_routes
