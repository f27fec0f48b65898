#pragma once

// The session message set exchanged on session and input streams. Variant
// order is the wire order: never reorder or remove an alternative.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/wire.h"
#include "hwvideo/src/monitors/monitor_info.h"

namespace vesk {

inline constexpr std::uint16_t PROTOCOL_VERSION = 1;

enum class Role : std::uint32_t { Host = 0, Viewer = 1 };

// Format tags of the unused VideoFrame message; they carry no meaning here.
enum class VideoFormat : std::uint32_t { H264 = 0, Hevc = 1, Av1 = 2 };

enum class Button : std::uint32_t { Left = 0, Right = 1, Middle = 2 };

enum class NamedKeyCode : std::uint32_t {
  Enter = 0,
  Backspace = 1,
  Tab = 2,
  Escape = 3,
  Space = 4,
  Delete = 5,
  Home = 6,
  End = 7,
  PageUp = 8,
  PageDown = 9,
  ArrowUp = 10,
  ArrowDown = 11,
  ArrowLeft = 12,
  ArrowRight = 13,
  Shift = 14,
  Control = 15,
  Alt = 16,
  Meta = 17,
  CapsLock = 18,
  F = 19,  // function key; `function_number` says which
};

inline constexpr std::uint32_t NAMED_KEY_COUNT = 20;

struct NamedKey {
  NamedKeyCode code = NamedKeyCode::Enter;
  // Only meaningful for F; kept 0 for every other code.
  std::uint8_t function_number = 0;

  static NamedKey function(std::uint8_t number) { return {NamedKeyCode::F, number}; }

  bool operator==(const NamedKey&) const = default;
};

// A key: a Unicode scalar value (index 0, `Char`) or a named key (index 1).
using Key = std::variant<char32_t, NamedKey>;

struct InputEvent {
  // Pointer position as fractions (0 to 1) of the remote picture's size.
  struct MouseMove {
    float x = 0;
    float y = 0;
    bool operator==(const MouseMove&) const = default;
  };
  struct MouseButton {
    Button button = Button::Left;
    bool pressed = false;
    bool operator==(const MouseButton&) const = default;
  };
  struct Scroll {
    float dx = 0;
    float dy = 0;
    bool operator==(const Scroll&) const = default;
  };
  struct Key {
    vesk::Key key;
    bool pressed = false;
    bool operator==(const Key&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };

  std::variant<MouseMove, MouseButton, Scroll, Key, Text> event;

  bool operator==(const InputEvent&) const = default;
};

struct Message {
  struct Hello {
    std::uint16_t version = PROTOCOL_VERSION;
    Role role = Role::Viewer;
    std::string device_name;
    bool operator==(const Hello&) const = default;
  };
  struct Auth {
    std::string password;
    bool operator==(const Auth&) const = default;
  };
  struct AuthResult {
    bool ok = false;
    std::string reason;
    bool operator==(const AuthResult&) const = default;
  };
  struct MonitorList {
    std::vector<MonitorInfo> monitors;
    bool operator==(const MonitorList&) const = default;
  };
  struct SelectMonitor {
    std::uint32_t monitor_id = 0;
    bool operator==(const SelectMonitor&) const = default;
  };
  struct VideoFrame {
    std::uint32_t monitor = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VideoFormat format = VideoFormat::H264;
    std::vector<std::uint8_t> data;
    std::optional<std::pair<float, float>> cursor;  // (x, y)
    bool operator==(const VideoFrame&) const = default;
  };
  struct Input {
    InputEvent event;
    bool operator==(const Input&) const = default;
  };
  struct Spare7 {
    std::string text;
    bool operator==(const Spare7&) const = default;
  };
  struct Spare8 {
    std::uint64_t value = 0;
    bool operator==(const Spare8&) const = default;
  };
  struct Spare9 {
    std::uint64_t value = 0;
    bool operator==(const Spare9&) const = default;
  };
  struct Bye {
    bool operator==(const Bye&) const = default;
  };

  using Variant = std::variant<Hello, Auth, AuthResult, MonitorList, SelectMonitor, VideoFrame,
                               Input, Spare7, Spare8, Spare9, Bye>;
  Variant value;

  bool operator==(const Message&) const = default;
};

// The body bytes of one message. Fails only for values that have no encoding:
// a char that is not a Unicode scalar value, or text that is not UTF-8.
Result<std::vector<std::uint8_t>> encode_message(const Message& message);

// The message at the start of `body`; bytes after it are ignored.
Result<Message> decode_message(std::span<const std::uint8_t> body);

}  // namespace vesk
