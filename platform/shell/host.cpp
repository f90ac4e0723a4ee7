// The parts of the host interface that every host shares: addresses, the event
// name rule, and the answer-once reply channel.
#include "platform/shell/host.h"

#include <nlohmann/json.hpp>

#include "platform/shell/internal.h"

namespace kavrel::platform::shell {

// "index.html" and "/index.html" give the same address, because a slash is added only when the
// path lacks one. An empty path gives the origin plus "/".
std::string app_url(std::string_view path) {
  std::string url(kAppOrigin);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

bool valid_event_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the rule independent of the locale, and any byte of a multi-byte
    // UTF-8 character fails it.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Reply::Reply(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
// Moving leaves the source's sink null, so its destructor sends nothing and it counts as answered.
Reply::Reply(Reply&& other) noexcept : sink_(std::move(other.sink_)) {}
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The command being overwritten is rejected first; otherwise its sink would be dropped with no
    // answer delivered.
    if (sink_) answer(false, detail::json_string("command ended without an answer"));
    sink_ = std::move(other.sink_);
  }
  return *this;
}
Reply::~Reply() {
  if (sink_) answer(false, detail::json_string("command ended without an answer"));
}

bool Reply::resolve(std::string json) { return answer(true, std::move(json)); }
bool Reply::reject(std::string json) { return answer(false, std::move(json)); }
bool Reply::reject_message(std::string_view text) { return answer(false, detail::json_string(text)); }

bool Reply::answer(bool ok, std::string json) {
  // The sink leaves the member before delivery, so any later call, the destructor's included,
  // finds null and delivers nothing.
  auto sink = std::move(sink_);
  sink_.reset();
  if (!sink) return false;
  // An answer that is not JSON would break the page's reading of it.
  if (!detail::valid_json(json)) {
    // A bad answer turns even a resolve into a rejection. The caller still gets true, since
    // something was delivered.
    ok = false;
    json = detail::json_string("the command's answer is not JSON");
  }
  sink->deliver(ok, std::move(json));
  return true;
}

namespace {
Result<> unsupported(std::string_view what) {
  return std::unexpected(HostError{HostError::Kind::Platform, std::string(what) + " is not supported by this host"});
}
}  // namespace

// These defaults let a host override only what its toolkit can do.
Result<> Host::set_always_on_top(std::string_view, bool) { return unsupported("keeping a window on top"); }
Result<> Host::set_ignore_cursor_events(std::string_view, bool) { return unsupported("click-through"); }
Result<> Host::set_skip_taskbar(std::string_view, bool) { return unsupported("hiding a window from the task bar"); }
Result<bool> Host::composited() const { return true; }
Result<Position> Host::inner_position(std::string_view) const {
  // `unsupported` yields a Result<>, so its error is taken out and wrapped again for the other
  // value type.
  return std::unexpected(unsupported("reading a window's content position").error());
}
Result<Size> Host::inner_size(std::string_view) const {
  return std::unexpected(unsupported("reading a window's content size").error());
}

namespace detail {

bool valid_json(std::string_view text) noexcept {
  try {
    // `accept` reports bad syntax, including empty text, by returning false; the catch keeps other
    // exceptions from leaving a noexcept function.
    return nlohmann::json::accept(text.begin(), text.end());
  } catch (...) {
    return false;
  }
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative and pass the control-character test
    // below.
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 (bytes e2 80 a8 and e2 80 a9) are legal in JSON, but older
          // JavaScript ends a line at them inside a string literal.
          out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // The loop's own step skips the third byte.
          i += 2;
        } else {
          // Bytes are copied unchecked, so invalid UTF-8 survives here and is caught later by
          // `valid_json`.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

Result<> check_event(std::string_view name, std::string_view payload) {
  // The name is checked first, so when both are bad the caller sees InvalidName.
  if (!valid_event_name(name))
    return std::unexpected(HostError{HostError::Kind::InvalidName,
                                     "event name may hold only letters, digits and -/:_"});
  if (!valid_json(payload))
    return std::unexpected(HostError{HostError::Kind::InvalidPayload, "event payload is not JSON"});
  return {};
}

}  // namespace detail
}  // namespace kavrel::platform::shell
