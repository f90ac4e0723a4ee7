/*
 * Gives the signature verdict its JSON form, a variant flattened into one object with the case's
 * word under "reason". The alternatives that carry a member have a field table; NoPackage and
 * Unsigned have nothing to list.
 */
#include "core/contract/driver_signature.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace ds = kavrel::ops::driver_signature;

template <>
struct kavrel::json::Describe<ds::ForeignPackage> {
  static constexpr std::string_view name = "ForeignPackage";
  static constexpr auto fields = std::tuple{field("detail", &ds::ForeignPackage::detail)};
};
template <>
struct kavrel::json::Describe<ds::NotMicrosoftSigned> {
  static constexpr std::string_view name = "NotMicrosoftSigned";
  static constexpr auto fields = std::tuple{field("signer", &ds::NotMicrosoftSigned::signer)};
};
template <>
struct kavrel::json::Describe<ds::TestSigningOff> {
  static constexpr std::string_view name = "TestSigningOff";
  // Without omit_if_none an unknown state stays visible:
  // {"reason":"test_signing_off","secure_boot":null}.
  static constexpr auto fields = std::tuple{field("secure_boot", &ds::TestSigningOff::secure_boot)};
};
template <>
struct kavrel::json::Describe<ds::InvalidSignature> {
  static constexpr std::string_view name = "InvalidSignature";
  static constexpr auto fields = std::tuple{field("detail", &ds::InvalidSignature::detail)};
};
template <>
struct kavrel::json::Describe<kavrel::ops::DriverSignatureStatus> {
  static constexpr std::string_view name = "DriverSignatureStatus";
  static constexpr std::string_view tag = "reason";
  // Words pair with the variant's alternatives by position, so index 3 is both "test_signing_off"
  // and TestSigningOff. Reorder both lists together; too few words here would still compile and
  // leave empty ones at the end.
  static constexpr std::array<std::string_view, 6> words = {"no_package",       "foreign_package", "not_microsoft_signed",
                                                            "test_signing_off", "unsigned",        "invalid_signature"};
};
KAVREL_JSON_DEFINE(kavrel::ops::DriverSignatureStatus);
