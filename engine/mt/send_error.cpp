/*
 * Sorts a failed HTTP send into a CloudMtError, testing for a time-out first so that a timed-out
 * connect stays Timeout.
 */
#include "engine/mt/send_error.h"

#include "network/http_client.h"

namespace kavrel::mt {

CloudMtError classify_send_error(const network::HttpError& error) {
  if (error.is_timeout()) return CloudMtError::timeout(0);
  if (error.kind == network::HttpErrorKind::Connect) return CloudMtError{CloudMtError::Kind::ServiceUnavailable};
  return CloudMtError::request_failed(error.message);
}

}  // namespace kavrel::mt
