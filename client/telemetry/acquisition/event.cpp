/*
 * Ties the acquisition structs to their JSON keys and builds new events. The same key table serves
 * the queue file, its reading by load_batch and the posted batch, so a changed key reaches all
 * three. make_event takes identity and version from the configuration, which must already hold the
 * hashed install id.
 */
#include "client/telemetry/acquisition/event.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/crypto/sha256.h"
#include "core/json/record.h"
#include "core/text/utc_time.h"
#include "core/text/uuid.h"

namespace acq = kavrel::client::acquisition;

template <>
struct kavrel::json::Describe<acq::Event> {
  using T = acq::Event;
  static constexpr std::string_view name = "Event";
  static constexpr auto fields =
      std::tuple{field("event_id", &T::event_id),         field("event_name", &T::event_name),
                 field("event_timestamp", &T::event_timestamp), field("install_id", &T::install_id),
                 field("download_id", &T::download_id),   field("app_version", &T::app_version),
                 field("properties", &T::properties)};
};
KAVREL_JSON_DEFINE(acq::Event);

template <>
struct kavrel::json::Describe<acq::InstallerMarker> {
  using T = acq::InstallerMarker;
  static constexpr std::string_view name = "InstallerMarker";
  static constexpr auto fields =
      std::tuple{field("download_id", &T::download_id), field("installer_version", &T::installer_version),
                 field("opened_at", &T::opened_at),     field("started_at", &T::started_at),
                 field("completed_at", &T::completed_at), field("failed_at", &T::failed_at)};
};
KAVREL_JSON_DEFINE(acq::InstallerMarker);

namespace kavrel::client::acquisition {

std::string acquisition_install_id(std::string_view install_id) {
  // The suffix gives the hash a value of its own: for "abc" the digest is taken over
  // "abc:acquisition".
  std::string input(install_id);
  input += ":acquisition";
  return crypto::sha256_hex(input);
}

std::optional<Event> make_event(const AcquisitionConfig& config, std::string name,
                                std::optional<std::string> download_id, json::Value properties) {
  auto id = text::random_uuid_v4();
  // Drawn before anything is moved or stamped, because the id also becomes part of the queue
  // file's name.
  if (!id) return std::nullopt;
  Event e;
  e.event_id = std::move(*id);
  e.event_name = std::move(name);
  e.event_timestamp = text::rfc3339_utc_millis(std::chrono::system_clock::now());
  e.install_id = config.install_id_hash;
  e.download_id = std::move(download_id);
  e.app_version = config.app_version;
  // An array, a string or null ends up as {}, so readers of the event can rely on an object.
  e.properties = properties.is_object() ? std::move(properties) : json::Value::object();
  return e;
}

}  // namespace kavrel::client::acquisition
