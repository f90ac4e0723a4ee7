#include "network/dns/resolver.h"

#include "core/endpoints/service_names.h"
#include "core/log/log.h"
#include "network/detail/bounded.h"
#include "network/dns/name.h"

namespace kavrel::dns {

namespace nd = network::detail;

std::string_view service_domain() noexcept { return endpoint::service::kDomain; }

std::shared_ptr<const Resolver> Resolver::make(std::shared_ptr<const Lookup> lookup, Duration system_timeout,
                                               Duration retry_delay, Duration fallback_timeout,
                                               std::string domain) {
  return std::make_shared<const Resolver>(std::move(lookup), system_timeout, retry_delay, fallback_timeout,
                                          std::move(domain));
}

Resolver::Resolver(std::shared_ptr<const Lookup> lookup, Duration system_timeout, Duration retry_delay,
                   Duration fallback_timeout, std::string domain)
    : lookup_(std::move(lookup)),
      system_timeout_(system_timeout),
      retry_delay_(retry_delay),
      fallback_timeout_(fallback_timeout),
      domain_(normalize_dns_name(domain).value_or(std::string())) {}

ResolveResult Resolver::resolve(const std::string& host, std::stop_token stop) const {
  // Hold the resolver for the whole call (it may be the last reference).
  if (auto self = weak_from_this().lock()) return self->lookup(host, std::move(stop));
  return lookup(host, std::move(stop));
}

ResolveResult Resolver::lookup(const std::string& host, std::stop_token stop) const {
  if (!is_within_domain(host, domain_)) {
    auto r = lookup_->system(host, stop);
    if (!r) return std::unexpected(DnsResolutionError{host, std::move(r.error())});
    return std::move(*r);
  }

  LookupError last = LookupError::other("DNS returned no addresses");
  auto lookup = lookup_;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !nd::pause(retry_delay_, stop)) break;
    auto r = nd::run_bounded<LookupResult>([lookup, host](std::stop_token t) { return lookup->system(host, t); },
                                           system_timeout_, stop);
    if (r.outcome == nd::BoundedOutcome::Done) {
      if (*r.value && !(*r.value)->empty()) return std::move(**r.value);
      if (!*r.value) last = std::move(r.value->error());
    } else if (r.outcome == nd::BoundedOutcome::TimedOut) {
      last = LookupError::timed_out("system DNS timed out");
    } else if (r.outcome == nd::BoundedOutcome::Stopped) {
      return std::unexpected(DnsResolutionError{host, std::move(last)});
    } else {
      last = LookupError::other("system DNS lookup could not run");
    }
  }
  if (stop.stop_requested()) return std::unexpected(DnsResolutionError{host, std::move(last)});

  auto f = nd::run_bounded<LookupResult>([lookup, host](std::stop_token t) { return lookup->fallback(host, t); },
                                         fallback_timeout_, stop);
  if (f.outcome == nd::BoundedOutcome::Done && *f.value && !(*f.value)->empty()) {
    log::info("DNS recovered through HTTPS fallback host={}", host);
    return std::move(**f.value);
  }
  return std::unexpected(DnsResolutionError{host, std::move(last)});
}

}  // namespace kavrel::dns
