/*
 * Gives sample formats their names and derives a format from the element type a sample callback
 * takes.
 */
#include "platform/audio_capture.h"

namespace tovemar::platform::audio {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

SampleFormat callback_format(const SampleCallback& callback) {
  // Entries must stand in the order of the callback variant's alternatives: index 0 gives I8,
  // index 6 F32. I64 and U64 have no entry, so they are never answered.
  static constexpr SampleFormat kByIndex[] = {SampleFormat::I8,  SampleFormat::I16, SampleFormat::I32,
                                              SampleFormat::U8,  SampleFormat::U16, SampleFormat::U32,
                                              SampleFormat::F32, SampleFormat::F64};
  return kByIndex[callback.index()];
}

}  // namespace tovemar::platform::audio
