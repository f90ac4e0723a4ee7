#pragma once
// Removes personal data from free text before it leaves the machine: tokens
// and API keys, e-mail addresses, the user's name inside home-folder paths,
// and IPv4/IPv6 addresses. Crash reports pass their message, stack and
// breadcrumbs through it; the update-event scrubber runs it after its own
// path rules. Pure and thread-safe; the expressions compile once per process.

#include <string>

namespace kavrel::client::crash::scrub {

// The text with every match of the seven rules replaced, in order: tokens
// ("<REDACTED_TOKEN>"), e-mail addresses ("<REDACTED_EMAIL>"), the user
// folder of drive-letter, network-share and Unix home paths ("<user>"),
// IPv6 (every textual form) and IPv4 addresses ("<REDACTED_IP>"). Bytes
// that are not valid UTF-8 are kept as they are and never match.
std::string scrub(std::string text);

}  // namespace kavrel::client::crash::scrub
