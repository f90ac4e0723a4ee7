#pragma once
// How the cloud clients report an HTTP send that failed: a time-out (the
// request's limit, or a name lookup that timed out) is Timeout with no retries,
// a connection that could not be made (name resolution, connect, TLS
// handshake) is ServiceUnavailable, anything else RequestFailed with the
// error's cause chain.

#include "engine/mt/errors.h"

namespace kavrel::network {
struct HttpError;
}

namespace kavrel::mt {

CloudMtError classify_send_error(const network::HttpError& error);

}  // namespace kavrel::mt
