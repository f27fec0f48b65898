#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vesk {

// Vocabulary shared by the encoder and decoder transforms: a streaming
// transform takes one input sample at a time and is asked for output until it
// needs more input.

enum class StreamMessage { BeginStreaming, StartOfStream };

// A block of memory with a usable length, like a media buffer: `bytes.size()`
// is its capacity, `current_length` how much of it holds data.
struct MediaBuffer {
  std::vector<std::uint8_t> bytes;
  std::size_t current_length = 0;
};

// One buffer with its timing in 100-ns units.
struct MediaSample {
  MediaBuffer buffer;
  std::int64_t time = 0;
  std::int64_t duration = 0;
};

struct OutputStreamInfo {
  // The transform allocates its output samples itself.
  bool provides_samples = false;
  // Smallest output buffer the caller must supply otherwise.
  std::uint32_t size = 0;
};

enum class InputStatus { Accepted, NotAccepting };

enum class OutputStatus {
  Ok,             // `sample` may still be empty
  NeedMoreInput,  // nothing more until the next input
  StreamChange,   // the output format changed: choose an output type again
  TypeNotSet,     // no output type has been chosen yet
};

struct OutputResult {
  OutputStatus status = OutputStatus::NeedMoreInput;
  std::optional<MediaSample> sample;
};

}  // namespace vesk
