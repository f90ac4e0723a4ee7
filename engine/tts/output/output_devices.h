#pragma once
// The output devices voice out can speak into, as entries for the host: each
// with its details, whether it is the selected one and whether its name marks
// a virtual audio device. How details are read and which names are virtual
// belongs to the voice-out module; this only fixes the listing.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavrel::tts {

template <class Details>
struct OutputDeviceEntry {
  std::string name;
  std::optional<Details> details;  // none: they could not be read
  bool selected = false;           // the name equals the selected name exactly
  bool is_virtual = false;
};

// One entry per name, in order; a virtual device whose details cannot be read is left
// out (a physical one is kept without them). `read_details(name)` answers an optional
// of the details, `is_virtual(name)` a bool.
template <class ReadDetails, class IsVirtual>
auto device_entries(std::span<const std::string> names, std::string_view selected, ReadDetails&& read_details,
                    IsVirtual&& is_virtual) {
  using Details = typename std::invoke_result_t<ReadDetails&, const std::string&>::value_type;
  std::vector<OutputDeviceEntry<Details>> entries;
  for (const std::string& name : names) {
    const bool virtual_device = is_virtual(name);
    std::optional<Details> details = read_details(name);
    if (virtual_device && !details) continue;
    entries.push_back({name, std::move(details), name == selected, virtual_device});
  }
  return entries;
}

}  // namespace kavrel::tts
