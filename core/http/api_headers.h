#pragma once
// The identification headers sent with every request to the service API.

#include <string_view>

#include "core/http/response.h"

namespace kavrel::http {

// A text may be sent as a header value when none of its bytes is a control
// character other than tab (0-8, 10-31) or DEL (127). Bytes from 128 up pass.
bool is_valid_header_value(std::string_view text) noexcept;

// "X-Client-Version" (when valid), "X-Client-Distribution" (always) and
// "X-Install-Id" (when there is one and it is valid), in that order, from the
// installed client identity. An invalid text drops only its own header.
HeaderMap api_headers();

struct ClientIdentity;
// The same headers for a given identity.
HeaderMap headers_for(const ClientIdentity& identity);

}  // namespace kavrel::http
