#pragma once
// The verdict on the virtual-microphone driver package's signature, as the
// voice operations write it: an object whose "reason" names the case, first,
// with the case's one further member after it (a null-able member written as
// null when unknown). Read back the same way; an unknown reason is refused
// with the list of the six.

#include <optional>
#include <string>
#include <variant>

#include "core/json/io.h"

namespace kavrel::ops::driver_signature {

struct NoPackage {
  friend bool operator==(const NoPackage&, const NoPackage&) = default;
};
struct ForeignPackage {
  std::string detail;  // what was found
  friend bool operator==(const ForeignPackage&, const ForeignPackage&) = default;
};
struct NotMicrosoftSigned {
  std::optional<std::string> signer;  // null when unknown
  friend bool operator==(const NotMicrosoftSigned&, const NotMicrosoftSigned&) = default;
};
struct TestSigningOff {
  std::optional<bool> secure_boot;  // null when unknown
  friend bool operator==(const TestSigningOff&, const TestSigningOff&) = default;
};
struct Unsigned {
  friend bool operator==(const Unsigned&, const Unsigned&) = default;
};
struct InvalidSignature {
  std::string detail;  // why it does not verify
  friend bool operator==(const InvalidSignature&, const InvalidSignature&) = default;
};

}  // namespace kavrel::ops::driver_signature

namespace kavrel::ops {

// "no_package", "foreign_package", "not_microsoft_signed", "test_signing_off", "unsigned",
// "invalid_signature".
using DriverSignatureStatus =
    std::variant<driver_signature::NoPackage, driver_signature::ForeignPackage, driver_signature::NotMicrosoftSigned,
                 driver_signature::TestSigningOff, driver_signature::Unsigned, driver_signature::InvalidSignature>;

}  // namespace kavrel::ops

KAVREL_JSON_DECLARE(kavrel::ops::DriverSignatureStatus);
