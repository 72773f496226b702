/*
 * Lists the host's input devices for display and turns a chosen id back into a device. An id is
 * only a position in the host's list, and both the listing and the choice ask the host afresh, so
 * an id means the same device only while that order holds.
 */
#include "features/recording/capture/input_devices.h"

#include <limits>

#include "util/text.h"

namespace tovemar::recording {

std::string input_device_label(const platform::audio::InputDevice& device, std::size_t position) {
  if (auto name = device.name()) {
    if (auto label = text::normalize_optional_text(std::move(*name))) return *label;
  }
  return "Microphone " + std::to_string(position + 1);
}

Result<std::vector<RecordingInputDevice>> list_recording_input_devices(platform::audio::AudioHost& host) {
  std::optional<std::string> default_label;
  // A failed lookup of the default is not an error here: it only costs the match below.
  if (auto def = host.default_input_device(); def && *def) default_label = input_device_label(**def, 0);
  auto devices = host.input_devices();
  if (!devices) return fail(std::string(kDeviceListFailed) + devices.error());
  std::vector<RecordingInputDevice> out;
  bool marked = false;
  for (std::size_t n = 0; n < devices->size(); ++n) {
    RecordingInputDevice entry{"input-" + std::to_string(n), input_device_label(*(*devices)[n], n), false};
    // Matched by label, so of two devices that share the default's name only the first is marked.
    if (!marked && default_label && entry.label == *default_label) {
      entry.is_default = true;
      marked = true;
    }
    out.push_back(std::move(entry));
  }
  // With no match the first entry stands in, so a list that isn't empty has exactly one default.
  if (!out.empty() && !marked) out.front().is_default = true;
  return out;
}

std::optional<std::size_t> parse_input_device_id(std::string_view id) {
  static constexpr std::string_view kPrefix = "input-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::size_t>(c - '0');
    // Tested before multiplying, so the sum cannot wrap: with a maximum of 255, 25 followed by 5
    // passes (250 / 10 = 25), while 25 followed by 6 is refused (249 / 10 = 24).
    if (value > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

Result<std::shared_ptr<platform::audio::InputDevice>> choose_input_device(platform::audio::AudioHost& host,
                                                                          std::optional<std::string> id) {
  const auto wanted = text::normalize_optional_text(std::move(id));
  if (!wanted) {
    auto def = host.default_input_device();
    if (!def || !*def) return fail(std::string(kNoInputDevice));
    return *def;
  }
  auto devices = host.input_devices();
  if (!devices) return fail(std::string(kDeviceListFailed) + devices.error());
  const auto position = parse_input_device_id(*wanted);
  // A malformed id and a position past the end get the same error.
  if (!position || *position >= devices->size()) return fail(std::string(kInputDeviceMissing));
  return (*devices)[*position];
}

}  // namespace tovemar::recording
