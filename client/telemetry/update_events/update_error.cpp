/*
 * Builds and combines error chains: each factory makes a chain of one link through of(), context()
 * adds a link at the front, and caused_by() adds another error's links at the back. text() reads
 * the links in that order, front to back.
 */
#include "client/telemetry/update_events/update_error.h"

#include <cerrno>
#include <system_error>

namespace kavrel::client::update_events {

UpdateError UpdateError::of(ErrorLink link) {
  UpdateError e;
  e.chain_.push_back(std::move(link));
  return e;
}

namespace {

// Fields that belong to one kind keep their defaults here; the factories fill in those that apply.
ErrorLink link_of(ErrorLink::Kind kind, std::string message) {
  ErrorLink l;
  l.kind = kind;
  l.message = std::move(message);
  return l;
}

}  // namespace

UpdateError UpdateError::dns(const std::string& host) {
  return of(link_of(ErrorLink::Kind::Dns, "DNS resolution failed for " + host));
}

UpdateError UpdateError::updater(UpdaterFailure failure, std::string message) {
  auto l = link_of(ErrorLink::Kind::Updater, std::move(message));
  l.failure = failure;
  return of(std::move(l));
}

UpdateError UpdateError::http(std::optional<int> status, bool timed_out, std::string message) {
  auto l = link_of(ErrorLink::Kind::Http, std::move(message));
  l.http_status = status;
  l.http_timeout = timed_out;
  return of(std::move(l));
}

UpdateError UpdateError::io(int errnum, const std::string& what) {
  std::string text = std::error_code(errnum, std::generic_category()).message();
  // An empty `what` gives the system text alone, without a leading ": ".
  auto l = link_of(ErrorLink::Kind::Io, what.empty() ? text : what + ": " + text);
  // Other numbers, ENOSPC for example, leave io_kind at Other; the number itself is still kept in
  // raw_errno.
  if (errnum == EACCES || errnum == EPERM) l.io_kind = IoKind::PermissionDenied;
  if (errnum == ETIMEDOUT) l.io_kind = IoKind::TimedOut;
  l.raw_errno = errnum;
  return of(std::move(l));
}

UpdateError UpdateError::io_kind(IoKind kind, std::string message) {
  auto l = link_of(ErrorLink::Kind::Io, std::move(message));
  l.io_kind = kind;
  return of(std::move(l));
}

UpdateError UpdateError::json(std::string message) { return of(link_of(ErrorLink::Kind::Json, std::move(message))); }

UpdateError UpdateError::message(std::string message) {
  return of(link_of(ErrorLink::Kind::Context, std::move(message)));
}

UpdateError& UpdateError::context(std::string outer) & {
  chain_.insert(chain_.begin(), link_of(ErrorLink::Kind::Context, std::move(outer)));
  return *this;
}

// Inside the call *this is an lvalue, so this picks the & overload and does not call itself. The
// result refers to the same object and must not outlive it.
UpdateError&& UpdateError::context(std::string outer) && { return std::move(context(std::move(outer))); }

UpdateError& UpdateError::caused_by(const UpdateError& inner) & {
  chain_.insert(chain_.end(), inner.chain_.begin(), inner.chain_.end());
  return *this;
}

UpdateError&& UpdateError::caused_by(const UpdateError& inner) && { return std::move(caused_by(inner)); }

std::string UpdateError::text() const {
  std::string out;
  for (const auto& link : chain_) {
    // Links without text add no separator: "a", "" and "b" give "a: b".
    if (link.message.empty()) continue;
    if (!out.empty()) out += ": ";
    out += link.message;
  }
  return out;
}

}  // namespace kavrel::client::update_events
