#pragma once
// Finding the virtual-microphone driver package (an INF, a SYS and a CAT file)
// and deciding whether it is the engine's own and installable. The INF file is
// read as data; nothing is ever installed from here. On this platform the
// catalogue's signature is never verified (it counts as unsigned) and the
// machine's signing state is fixed to "secure boot unknown, test signing off",
// so a package found here is never installable.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavrel::audio::vmic {

inline constexpr std::string_view kInfName = "VirtualAudioDriver.inf";
inline constexpr std::string_view kSysName = "VirtualAudioDriver.sys";
inline constexpr std::string_view kCatName = "virtualaudiodriver.cat";
inline constexpr std::string_view kExpectedHardwareId = "ROOT\\VirtualAudioDriver";
inline constexpr std::string_view kExpectedProvider = "Kavrel";
inline constexpr const char* kDriverDirEnv = "KAVREL_MIC_DRIVER_DIR";
inline constexpr const char* kAllowTestSignedEnv = "KAVREL_MIC_ALLOW_TEST_SIGNED";

// The catalogue's signature.
struct SignedByAttestation {};
struct SignedByOther {
  std::string signer;
};
struct Unsigned {};
struct InvalidSignature {
  std::string detail;
};
struct NotChecked {};
using CatalogSignature = std::variant<SignedByAttestation, SignedByOther, Unsigned, InvalidSignature, NotChecked>;

enum class SecureBoot { Yes, No, Unknown };

struct SigningState {
  SecureBoot secure_boot = SecureBoot::Unknown;
  bool test_signing = false;
};

// What the INF file says about the package.
struct InfInfo {
  std::optional<std::string> hardware_id;
  std::optional<std::string> provider;
  std::optional<std::string> driver_version;
  std::optional<std::string> device_description;
};

struct DriverPackage {
  std::filesystem::path folder;
  std::filesystem::path inf, sys, cat;
  CatalogSignature signature = NotChecked{};
  InfInfo info;
};

// Answers of driver_files other than a package.
struct FolderMissing {};
struct FileMissing {
  std::string name;
};
struct InfUnreadable {
  std::filesystem::path folder;
  std::string error;
};
using FolderLookup = std::variant<DriverPackage, FolderMissing, FileMissing, InfUnreadable>;

// The verdict on a package; `detail` holds the foreign-package or
// invalid-signature detail, or the signer of "not_microsoft_signed" when known.
struct DriverVerdict {
  enum class Kind { NoPackage, ForeignPackage, NotMicrosoftSigned, TestSigningOff, Unsigned, InvalidSignature, Installable };
  Kind kind = Kind::NoPackage;
  std::optional<std::string> detail{};
  SecureBoot secure_boot = SecureBoot::Unknown;  // "test_signing_off"
  bool trust_test_cert = false;                  // "installable"
  friend bool operator==(const DriverVerdict&, const DriverVerdict&) = default;
};

// "no_package", "foreign_package", ...
std::string_view verdict_name(DriverVerdict::Kind kind) noexcept;

// The INF text's identity fields; string references are resolved for the
// provider and the device description.
InfInfo parse_inf(std::string_view text);

// The INF file's bytes as UTF-8: UTF-16 after a byte-order mark, else UTF-8;
// invalid sequences become U+FFFD.
std::string decode_inf(std::string_view bytes);

// Candidate folders: the one named by KAVREL_MIC_DRIVER_DIR (`env_dir`, when
// set), then "<exe folder>/drivers/KavrelMic", then `extra`.
std::vector<std::filesystem::path> driver_dirs(const std::optional<std::string>& env_dir,
                                               const std::optional<std::filesystem::path>& exe_dir,
                                               const std::optional<std::filesystem::path>& extra);
// The same with KAVREL_MIC_DRIVER_DIR read from the environment (as data only).
std::vector<std::filesystem::path> driver_dirs(const std::optional<std::filesystem::path>& exe_dir,
                                               const std::optional<std::filesystem::path>& extra);

// Whether this build may accept test-signed packages at all: development
// builds only; a release build (Release, MinSizeRel) compiles no relaxation.
bool test_signing_allowed_in_build() noexcept;
// Test-signed packages are allowed only in a development build and only when
// KAVREL_MIC_ALLOW_TEST_SIGNED is exactly "1"; a release build is always strict.
bool strict_from_env();

FolderLookup driver_files(const std::filesystem::path& folder);

DriverVerdict check_inf(bool strict, const DriverPackage* package, const SigningState& machine);

struct FoundPackage {
  std::optional<DriverPackage> package;
  DriverVerdict verdict;
};
// The first complete package among `folders` (its catalogue counted as
// unsigned on this platform) and its verdict.
FoundPackage find_package(bool strict, const std::vector<std::filesystem::path>& folders);

}  // namespace kavrel::audio::vmic
