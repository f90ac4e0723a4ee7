#include "network/dns/resolver.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/endpoints/service_names.h"
#include "core/log/log.h"
#include "network/dns/name.h"

namespace kavrel::dns {

namespace {

using Clock = Resolver::Clock;

// Waits for `stop` or `d`, whichever comes first; true when the whole pause passed.
bool pause(Clock::duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

std::string_view service_domain() noexcept { return endpoint::service::kDomain; }

std::shared_ptr<const Resolver> Resolver::make(std::shared_ptr<const Lookup> lookup, Duration system_timeout,
                                               Duration retry_delay, Duration fallback_timeout,
                                               std::string domain, std::shared_ptr<LookupPool> pool) {
  if (!pool) pool = LookupPool::process_pool();
  return std::make_shared<const Resolver>(std::move(lookup), system_timeout, retry_delay, fallback_timeout,
                                          std::move(domain), std::move(pool));
}

Resolver::Resolver(std::shared_ptr<const Lookup> lookup, Duration system_timeout, Duration retry_delay,
                   Duration fallback_timeout, std::string domain, std::shared_ptr<LookupPool> pool)
    : lookup_(std::move(lookup)),
      system_timeout_(system_timeout),
      retry_delay_(retry_delay),
      fallback_timeout_(fallback_timeout),
      domain_(normalize_dns_name(domain).value_or(std::string())),
      pool_(std::move(pool)) {}

ResolveResult Resolver::resolve(const std::string& host, std::stop_token stop,
                               std::optional<Clock::time_point> deadline) const {
  // Hold the resolver for the whole call (it may be the last reference).
  if (auto self = weak_from_this().lock()) return self->lookup(host, std::move(stop), deadline);
  return lookup(host, std::move(stop), deadline);
}

ResolveResult Resolver::lookup(const std::string& host, std::stop_token stop,
                               std::optional<Clock::time_point> deadline) const {
  // A limit of the resolver's own, cut short by the caller's deadline.
  auto within_deadline = [&](Duration limit) {
    return deadline ? std::clamp<Duration>(*deadline - Clock::now(), Duration::zero(), limit) : limit;
  };
  auto past_deadline = [&] { return deadline && Clock::now() >= *deadline; };
  auto lookup = lookup_;
  auto system = [lookup, host](std::stop_token t) { return lookup->system(host, t); };
  auto system_error = [](PoolOutcome outcome) {
    switch (outcome) {
      case PoolOutcome::TimedOut: return LookupError::timed_out("system DNS timed out");
      case PoolOutcome::Busy: return LookupError::other("too many DNS lookups in progress");
      default: return LookupError::other("system DNS lookup could not run");
    }
  };
  LookupError last = LookupError::other("DNS returned no addresses");

  if (!is_within_domain(host, domain_)) {
    std::optional<Duration> limit;
    if (deadline) limit = within_deadline(Duration::max());
    auto r = pool_->run(LookupSource::System, system, limit, stop);
    if (r.outcome == PoolOutcome::Done) {
      if (!*r.value) return std::unexpected(DnsResolutionError{host, std::move(r.value->error())});
      return std::move(**r.value);
    }
    if (r.outcome != PoolOutcome::Stopped) last = system_error(r.outcome);
    return std::unexpected(DnsResolutionError{host, std::move(last)});
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && (past_deadline() || !pause(within_deadline(retry_delay_), stop))) break;
    auto r = pool_->run(LookupSource::System, system, within_deadline(system_timeout_), stop);
    if (r.outcome == PoolOutcome::Done) {
      if (*r.value && !(*r.value)->empty()) return std::move(**r.value);
      if (!*r.value) last = std::move(r.value->error());
    } else if (r.outcome == PoolOutcome::Stopped) {
      return std::unexpected(DnsResolutionError{host, std::move(last)});
    } else {
      last = system_error(r.outcome);
    }
  }
  if (stop.stop_requested() || past_deadline()) return std::unexpected(DnsResolutionError{host, std::move(last)});

  auto f = pool_->run(
      LookupSource::Fallback, [lookup, host](std::stop_token t) { return lookup->fallback(host, t); },
      within_deadline(fallback_timeout_), stop);
  if (f.outcome == PoolOutcome::Done && *f.value && !(*f.value)->empty()) {
    log::info("DNS recovered through HTTPS fallback host={}", host);
    return std::move(**f.value);
  }
  return std::unexpected(DnsResolutionError{host, std::move(last)});
}

}  // namespace kavrel::dns
