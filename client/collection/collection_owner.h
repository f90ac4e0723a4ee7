#pragma once
// Which account collected data belongs to: the subject of the access token,
// and whether an item's recorded owner is the signed-in account.

#include <optional>
#include <string>
#include <string_view>

namespace kavrel::client::collection::collection_owner {

// The trimmed "sub" text of the token's payload segment; none when the token
// has no readable payload or no text subject. Signature and expiry are not looked at.
std::optional<std::string> token_subject(std::string_view access_token);

enum class Ownership { Own, Foreign };

// Foreign when `owner` is absent; otherwise both trimmed of white space, ASCII
// letters folded to lower case (an absent subject is empty text), compared byte for byte.
Ownership ownership(const std::optional<std::string>& owner, const std::optional<std::string>& subject);

}  // namespace kavrel::client::collection::collection_owner
