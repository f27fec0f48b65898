// Writes the fuzz targets' seed corpora from the project's own encoders:
//   fuzz_make_seeds OUT_DIR
// makes OUT_DIR/<target>/<name> for every target. The committed corpora
// under fuzz/corpus/ came from this program.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/protocol/message.h"
#include "app/src/protocol/video_datagram.h"
#include "app/src/unattended/unattended_config.h"
#include "audit/src/audit_log.h"
#include "hwvideo/src/encode/h264_encoder.h"
#include "base/length_prefixed.h"
#include "fuzz/fixed_user_key.h"
#include "fuzz/records.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/tls_config.h"
#include "net/src/tunnel/tunnel_endpoints.h"
#include "net/src/tunnel/virtual_socket.h"
#include "relay/src/lib/relay_message.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Does not return, so callers can go on using a result right after their check. The precision in
// the format is needed because a string_view need not end in a null byte.
void fail(std::string_view what) {
  std::fprintf(stderr, "make_seeds: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// Creates missing directories and replaces a file of the same name, so a second run into the same
// directory overwrites the first. A failed open also leaves the stream in a failed state and ends
// up in fail().
void put(const fs::path& out_dir, std::string_view target, std::string_view name, const Bytes& bytes) {
  const fs::path dir = out_dir / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + (dir / name).string());
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened reads as empty, not as an error.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes the result by value so that move-only values, such as an encoder, can be moved out of it.
template <typename T>
T unwrap(vesk::Result<T> result, std::string_view what) {
  if (!result) fail(std::string(what) + ": " + result.error().message());
  return std::move(result).value();
}

// The order matters: message_seeds() names its files by position, and length_prefixed_seeds()
// takes entry 0 as the hello and entry 5 as the video frame. Add new samples at the end.
std::vector<vesk::Message> sample_messages() {
  using vesk::Message;
  return {
      Message{Message::Hello{1, vesk::Role::Viewer, "OFİS-PC"}},
      Message{Message::Auth{"123456"}},
      Message{Message::AuthResult{false, "şifre hatalı"}},
      Message{Message::MonitorList{{{1, "DP-1", 2560, 1440, true}, {2, "HDMI-1", 1920, 1080, false}}}},
      Message{Message::SelectMonitor{2}},
      Message{Message::VideoFrame{1, 64, 48, vesk::VideoFormat{}, Bytes{0, 0, 0, 1, 0x67, 0x42}, std::pair{3.5f, 7.25f}}},
      Message{Message::Input{vesk::InputEvent{vesk::InputEvent::Text{"ğüşiöç"}}}},
      Message{Message::Input{vesk::InputEvent{vesk::InputEvent::MouseMove{0.25f, 0.75f}}}},
      Message{Message::Bye{}},
  };
}

// A small H.264-like access unit: SPS, PPS, IDR slice (or a plain slice).
Bytes access_unit(bool keyframe, std::size_t slice_len) {
  Bytes out;
  if (keyframe) {
    out.insert(out.end(), {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80});
  }
  // The low five bits are the NAL unit type: 0x65 gives 5, an IDR slice, and 0x41 gives 1, a plain
  // slice. The keyframe scan looks for 5 or the SPS's 7.
  out.insert(out.end(), {0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41)});
  // Neighbouring bytes differ by 37 modulo 256 (11, 48, 85 and so on), so two zeros never follow
  // each other and the filler cannot form a start code.
  for (std::size_t i = 0; i < slice_len; ++i) out.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  return out;
}

std::vector<Bytes> frame_datagrams(std::uint32_t id, bool keyframe, std::size_t slice_len,
                                   std::size_t chunk) {
  // Plain frames carry a cursor position and keyframes none, so the two kinds together cover both
  // forms of the frame header.
  vesk::EncodedFrame frame{access_unit(keyframe, slice_len), 64, 48,
                           keyframe ? std::optional<vesk::CursorPos>{} : vesk::CursorPos{10.5f, 20.0f}};
  return vesk::fragment_video_frame(id, frame, chunk);
}

void message_seeds(const fs::path& out) {
  int n = 0;
  for (const auto& m : sample_messages()) {
    put(out, "app_message", "message-" + std::to_string(n++), unwrap(vesk::encode_message(m), "message"));
  }
}

void relay_seeds(const fs::path& out) {
  using vesk::RelayMessage;
  const std::vector<RelayMessage> messages = {
      RelayMessage{RelayMessage::Register{0x1122334455667788, "cihaz-anahtarı"}},
      RelayMessage{RelayMessage::Registered{}},
      RelayMessage{RelayMessage::ZividavTo{42, "tek-kullanımlık"}},
      RelayMessage{RelayMessage::SessionReady{0xDEADBEEF}},
      RelayMessage{RelayMessage::HostNotFound{}},
      RelayMessage{RelayMessage::Rejected{"geçersiz anahtar"}},
  };
  int n = 0;
  for (const auto& m : messages) {
    put(out, "relay_message", "message-" + std::to_string(n++), unwrap(vesk::encode_relay_message(m), "relay"));
  }
}

// One identity gives both seeds, for the target's two parsers: the raw body for
// identity_from_bytes() and the hex text for parse_hex32().
void identity_seeds(const fs::path& out) {
  const auto identity = unwrap(vesk::generate_identity(), "identity");
  put(out, "net_identity", "key-file", vesk::identity_to_bytes(identity));
  put(out, "net_identity", "device-code", text_bytes(vesk::fingerprint_hex(identity)));
}

void audit_seeds(const fs::path& out, const fs::path& scratch) {
  const fs::path trail = scratch / "trail.jsonl";
  auto log = vesk::AuditLog::open(trail);
  if (!log) fail("audit trail");
  const std::vector<vesk::AuditEvent> events = {
      vesk::AuditEvent::SessionStarted{"s-1", "OFİS-PC", "192.0.2.7"},
      vesk::AuditEvent::AuthFailed{"192.0.2.7", "şifre hatalı"},
      vesk::AuditEvent::AuthSucceeded{"192.0.2.7"},
      vesk::AuditEvent::MonitorSelected{"s-1", 2},
      vesk::AuditEvent::SessionEnded{"s-1", 61, "viewer left"},
  };
  // A fixed start and step instead of the clock, so the timestamps are the same in every run.
  std::uint64_t ts = 1'700'000'000'000;
  for (const auto& e : events) {
    if (!log->append(ts, e)) fail("audit append");
    ts += 1500;
  }
  // The log is still open here, so this relies on append() having already written its lines
  // through to the file.
  const Bytes file = read_file(trail);
  // Line reader: limit byte (0xFF: the trail's own), then the file.
  Bytes whole{0xFF};
  whole.insert(whole.end(), file.begin(), file.end());
  put(out, "audit_line_reader", "trail", whole);
  Bytes crlf{0xFF};
  for (std::uint8_t b : file) {
    if (b == '\n') crlf.push_back('\r');
    crlf.push_back(b);
  }
  // Relies on the trail ending in a line feed, which the loop above turned into the two bytes
  // removed here.
  crlf.resize(crlf.size() - 2);  // and no final line break
  put(out, "audit_line_reader", "trail-crlf-unterminated", crlf);
  // The target takes a first byte other than 0xFF as the limit itself, so any line of this trail
  // over 40 bytes goes down the too-long path.
  Bytes small{40};
  small.insert(small.end(), file.begin(), file.end());
  put(out, "audit_line_reader", "trail-small-limit", small);
  // Record reader: one line each.
  int n = 0;
  // Cuts the file at line feeds and leaves them out. For "ab\ncd\n" the line feed at 2 gives bytes
  // 0 to 1 and moves begin to 3, then the one at 5 gives bytes 3 to 4. A tail without a line feed
  // would not be written.
  std::size_t begin = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '\n') continue;
    put(out, "audit_record_reader", "record-" + std::to_string(n++),
        Bytes(file.begin() + static_cast<std::ptrdiff_t>(begin), file.begin() + static_cast<std::ptrdiff_t>(i)));
    begin = i + 1;
  }
}

void video_seeds(const fs::path& out) {
  // The access unit is 16 bytes of SPS and PPS, 4 of slice start and 40 of filler, 60 in all. That
  // does not fit one chunk of 24, so front() and back() are different datagrams.
  const auto key = frame_datagrams(7, true, 40, 24);
  put(out, "app_video_datagram", "chunk-first", key.front());
  put(out, "app_video_datagram", "chunk-last", key.back());
  put(out, "app_video_datagram", "keyframe-request", vesk::keyframe_request_datagram());
  // Frame payloads: header and access unit, as a viewer joins them.
  for (bool keyframe : {true, false}) {
    Bytes payload;
    for (const auto& d : frame_datagrams(8, keyframe, 30, 2000)) {
      // Dropping the chunk header from each datagram leaves the frame header followed by the
      // access unit, the form VideoFrameHeader::parse() reads.
      payload.insert(payload.end(), d.begin() + vesk::VIDEO_CHUNK_HEADER_LEN, d.end());
    }
    put(out, "app_video_datagram", keyframe ? "payload-keyframe" : "payload-cursor", payload);
  }
}

// An SPS NAL unit written bit by bit, for the formats our encoder never makes.
class SpsWriter {
 public:
  // Highest bit first: bits(5, 4) writes 0101. A count of 0 writes nothing, and n must not pass
  // 32, the width of the shifted value.
  void bits(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  // Unsigned Exp-Golomb code: value + 1 in binary, after as many zeros as it has bits below its
  // leading one. For 3 the code is 4, width is 2, and 00100 is written.
  void ue(std::uint32_t value) {
    // Widened to 64 bits because the largest 32-bit value plus one would otherwise wrap to 0.
    const std::uint64_t code = std::uint64_t{value} + 1;
    int width = 0;
    while ((code >> width) > 1) ++width;
    bits(0, width);
    for (int i = width; i >= 0; --i) bit(static_cast<std::uint32_t>((code >> i) & 1u));
  }
  // Signed values map onto unsigned codes in turn: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
  void se(std::int32_t value) {
    ue(value > 0 ? static_cast<std::uint32_t>(value) * 2 - 1 : static_cast<std::uint32_t>(-value) * 2);
  }
  // Stop bit, then emulation prevention: the NAL unit's bytes.
  Bytes finish() {
    // Call finish() once, after the last field: the stop bit and padding go into the same buffer
    // as the fields. With 13 bits written, the stop bit and two zeros fill the second byte.
    bit(1);
    while (bit_count_ % 8 != 0) bit(0);
    Bytes out{0x67};
    int zeros = 0;
    for (const std::uint8_t b : rbsp_) {
      // After two zeros a byte of 3 or less gets a 3 put before it, so 00 00 01 becomes 00 00 03
      // 01 and cannot be taken for a start code. The count restarts after the inserted byte: four
      // zeros become 00 00 03 00 00.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

 private:
  // Opens a new byte at every eighth bit and fills it from the top; the third bit of a byte sets
  // 0x20.
  void bit(std::uint32_t b) {
    if (bit_count_ % 8 == 0) rbsp_.push_back(0);
    if (b != 0) rbsp_.back() |= static_cast<std::uint8_t>(0x80u >> (bit_count_ % 8));
    ++bit_count_;
  }
  Bytes rbsp_;
  std::size_t bit_count_ = 0;
};

// The defaults describe an 8-bit 4:2:0 picture of 120 by 68 macroblocks, which is 1920 by 1088
// pixels. Sizes must be at least 1, because crafted_sps() writes them minus one.
struct SpsFields {
  std::uint32_t profile = 100;
  std::uint32_t chroma_format_idc = 1;
  std::uint32_t bit_depth_minus8 = 0;
  bool scaling_lists = false;
  std::uint32_t poc_type = 0;
  std::uint32_t refs = 1;
  std::uint32_t width_mbs = 120;
  std::uint32_t height_mbs = 68;
};

// An SPS has no markers between its fields, so the order and width of these writes are the format:
// one bit more or less shifts everything after it for the reader.
Bytes crafted_sps(const SpsFields& f) {
  SpsWriter w;
  w.bits(f.profile, 8);
  w.bits(0, 8);
  w.bits(40, 8);  // level 4.0
  w.ue(0);
  // Baseline, 66, has no chroma and bit depth fields; 100, 110 and 244, the other profiles
  // sps_seeds() uses, do.
  if (f.profile != 66) {
    w.ue(f.chroma_format_idc);
    // The separate colour plane flag exists for 4:4:4 alone.
    if (f.chroma_format_idc == 3) w.bits(0, 1);
    w.ue(f.bit_depth_minus8);
    w.ue(f.bit_depth_minus8);
    w.bits(0, 1);
    w.bits(f.scaling_lists ? 1 : 0, 1);
    if (f.scaling_lists) {
      for (int i = 0; i < (f.chroma_format_idc != 3 ? 8 : 12); ++i) {
        w.bits(1, 1);
        for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.se(j % 3 == 0 ? 5 : -3);
      }
    }
  }
  w.ue(0);
  w.ue(f.poc_type);
  // Type 0 is followed by one field. Type 1 takes a flag, two offsets and a count with that many
  // offsets after it, so the 3 written here must match the loop. Type 2 would add nothing.
  if (f.poc_type == 0) {
    w.ue(0);
  } else if (f.poc_type == 1) {
    w.bits(0, 1);
    w.se(-2);
    w.se(1);
    w.ue(3);
    for (int i = 0; i < 3; ++i) w.se(2 * i - 1);
  }
  w.ue(f.refs);
  w.bits(0, 1);
  w.ue(f.width_mbs - 1);
  // Counts macroblock rows directly because frame_mbs_only_flag below is 1. With 0 the unit would
  // be a pair of rows and another flag would follow.
  w.ue(f.height_mbs - 1);
  w.bits(1, 1);  // frame_mbs_only_flag
  w.bits(1, 1);  // direct_8x8_inference_flag
  w.bits(0, 1);  // no cropping
  w.bits(0, 1);  // no VUI
  return w.finish();
}

void sps_seeds(const fs::path& out) {
  put(out, "hwvideo_sps", "baseline", crafted_sps({.profile = 66}));
  put(out, "hwvideo_sps", "high-1080p", crafted_sps({}));
  put(out, "hwvideo_sps", "yuv444", crafted_sps({.profile = 244, .chroma_format_idc = 3}));
  put(out, "hwvideo_sps", "yuv444-scaling", crafted_sps({.profile = 244, .chroma_format_idc = 3, .scaling_lists = true}));
  put(out, "hwvideo_sps", "10bit", crafted_sps({.profile = 110, .bit_depth_minus8 = 2}));
  put(out, "hwvideo_sps", "16-refs", crafted_sps({.refs = 16}));
  put(out, "hwvideo_sps", "scaling-lists", crafted_sps({.scaling_lists = true}));
  put(out, "hwvideo_sps", "poc-type-1", crafted_sps({.poc_type = 1}));
  // 512 macroblocks of 16 pixels make 8192 a side.
  put(out, "hwvideo_sps", "8k", crafted_sps({.width_mbs = 512, .height_mbs = 512}));
  // A scaling delta of 2^31 once made the reader overflow.
  put(out, "hwvideo_sps", "huge-delta",
      Bytes{0x67, 0x64, 0x00, 0x1f, 0xad, 0x80, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xfe});
  // A whole access unit from our own encoder.
  auto encoder = unwrap(vesk::create_h264_encoder(320, 240, 15, 1'000'000), "encoder");
  // One flat picture at four bytes a pixel, 307,200 bytes.
  auto packets = unwrap(encoder->encode(Bytes(320 * 240 * 4, 0x40)), "encode");
  Bytes au;
  for (const auto& p : packets) au.insert(au.end(), p.begin(), p.end());
  put(out, "hwvideo_sps", "keyframe", au);
}

// Records for the assembly target: a steer byte, then the datagram.
void add_steered(Bytes& out, std::uint8_t steer, const Bytes& datagram) {
  // Steer 4 means taken and 20 ms on (4 & 3 is 0, 4 >> 2 is 1), and 20 means taken and 100 ms on.
  // Steers 0, 1 and 2 leave the clock alone and answer taken, full and closed. An empty datagram
  // leaves a record of one byte, which the target treats as a timer tick.
  Bytes record{steer};
  record.insert(record.end(), datagram.begin(), datagram.end());
  vesk::fuzz::append_record(out, record);
}

void assembly_seeds(const fs::path& out) {
  // Two whole frames, in order.
  Bytes in_order;
  for (const auto& d : frame_datagrams(1, true, 100, 40)) add_steered(in_order, 4, d);
  for (const auto& d : frame_datagrams(2, false, 60, 40)) add_steered(in_order, 4, d);
  put(out, "app_frame_assembly", "two-frames", in_order);
  // A frame missing a chunk, then a plain frame (dropped) and a keyframe.
  Bytes lossy;
  const auto first = frame_datagrams(1, false, 100, 40);
  // Stops one short, so the frame's last chunk never arrives.
  for (std::size_t i = 0; i + 1 < first.size(); ++i) add_steered(lossy, 0, first[i]);
  for (const auto& d : frame_datagrams(2, false, 50, 40)) add_steered(lossy, 20, d);
  for (const auto& d : frame_datagrams(3, true, 50, 40)) add_steered(lossy, 20, d);
  put(out, "app_frame_assembly", "loss-then-keyframe", lossy);
  // Reordered and duplicated chunks; the decoder queue full, then closed.
  Bytes shuffled;
  const auto frame = frame_datagrams(5, true, 80, 30);
  // Testing before the decrement walks down to index 0 without the unsigned index wrapping: a size
  // of 4 visits 3, 2, 1, 0.
  for (std::size_t i = frame.size(); i-- > 0;) add_steered(shuffled, 1, frame[i]);
  add_steered(shuffled, 1, frame[0]);
  for (const auto& d : frame_datagrams(6, true, 20, 30)) add_steered(shuffled, 2, d);
  put(out, "app_frame_assembly", "reordered-full-closed", shuffled);
  // A frame's last chunk resent after newer frames; then a frame missing a
  // chunk that the timer gives up, 20 ms a tick.
  Bytes resent;
  for (const auto& d : frame_datagrams(1, true, 100, 40)) add_steered(resent, 4, d);
  const auto held = frame_datagrams(2, false, 100, 40);
  for (std::size_t i = 0; i + 1 < held.size(); ++i) add_steered(resent, 4, held[i]);
  for (const auto& d : frame_datagrams(3, false, 50, 40)) add_steered(resent, 4, d);
  for (const auto& d : frame_datagrams(4, false, 50, 40)) add_steered(resent, 4, d);
  // Completes frame 2 after frames 3 and 4 have arrived whole.
  add_steered(resent, 4, held.back());
  const auto lost = frame_datagrams(5, false, 100, 40);
  for (std::size_t i = 0; i + 1 < lost.size(); ++i) add_steered(resent, 4, lost[i]);
  for (const auto& d : frame_datagrams(6, false, 50, 40)) add_steered(resent, 4, d);
  // Five empty records move the clock on by 100 ms with no datagram arriving.
  for (int i = 0; i < 5; ++i) add_steered(resent, 4, {});
  put(out, "app_frame_assembly", "resent-then-given-up", resent);
}

// Builds an input for the length-prefixed target: the limit byte, a four-byte big-endian length,
// then the body, so a body of 3 bytes makes 8. The pick indexes the target's limits: 0 is 16 MiB,
// 1 is 64 KiB, 2 is 16 bytes.
Bytes length_prefixed(const Bytes& body, std::uint8_t limit_pick) {
  struct Writer final : vesk::AsyncByteWriter {
    asio::awaitable<vesk::Status> write_all(std::span<const std::uint8_t> data) override {
      bytes.insert(bytes.end(), data.begin(), data.end());
      co_return vesk::ok_status();
    }
    Bytes bytes{};
  } writer;
  writer.bytes.push_back(limit_pick);
  asio::io_context io;
  // The coroutine works on writer and body by reference; both outlive it because run() returns
  // once no work is left.
  asio::co_spawn(io, vesk::write_length_prefixed(writer, body, "too long"), asio::detached);
  io.run();
  return writer.bytes;
}

void length_prefixed_seeds(const fs::path& out) {
  const auto messages = sample_messages();
  put(out, "base_length_prefixed", "frame-hello", length_prefixed(unwrap(vesk::encode_message(messages[0]), "m"), 0));
  put(out, "base_length_prefixed", "frame-video", length_prefixed(unwrap(vesk::encode_message(messages[5]), "m"), 0));
  put(out, "base_length_prefixed", "relay-register",
      length_prefixed(unwrap(vesk::encode_relay_message(vesk::RelayMessage{
                                 vesk::RelayMessage::Register{9, "anahtar"}}),
                             "r"),
                      1));
  put(out, "base_length_prefixed", "empty-body", length_prefixed({}, 2));
}

void unattended_seeds(const fs::path& out) {
  // Must come before user_key_dir(), which looks under the XDG_CONFIG_HOME set here. The variable
  // stays set for the rest of the process, though the directory is removed at the end of this
  // function.
  const fs::path home = vesk::fuzz::install_fixed_user_key();
  const auto key_dir = unwrap(vesk::user_key_dir(), "key dir");
  const auto protector = vesk::user_data_protector(key_dir);
  const fs::path file = home / "settings.json";
  const std::vector<std::pair<std::string, vesk::UnattendedConfig>> configs = {
      {"active", {"cihaz-anahtarı-0123456789", "Gizli şifre 42", true, true}},
      {"off-no-autostart", {"token", "pw", false, false}},
      {"empty-secrets", {"", "", true, false}},
  };
  // All configurations go through the same path, so each is read back before the next save.
  for (const auto& [name, config] : configs) {
    if (!vesk::save_unattended_config(config, file, *protector)) fail("save settings");
    put(out, "ui_unattended_config", name, read_file(file));
  }
  // Written before the secrets were sealed: clear text.
  put(out, "ui_unattended_config", "clear-text",
      text_bytes(vesk::unattended_config_json({"token", "123456", true, false})));
  fs::remove_all(home);
}

void web_reply_seeds(const fs::path& out) {
  // Two status bytes (status = 100 + value % 500), then the body.
  const auto reply = [](unsigned status, std::string_view body) {
    // Low byte first: 200 gives 100, bytes 64 00 in hex, and 401 gives 301, bytes 2D 01. The
    // status must lie between 100 and 599 to come back unchanged from the target's modulo.
    const unsigned v = status - 100;
    Bytes out{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  put(out, "ui_web_reply", "ok-token", reply(200, R"({"token":"eyJhbGciOi.x.y","expires":3600})"));
  put(out, "ui_web_reply", "ok-no-token", reply(200, R"({"error":null,"token":7})"));
  put(out, "ui_web_reply", "unauthorized", reply(401, R"({"error":"unauthorized"})"));
  put(out, "ui_web_reply", "server-error", reply(503, "Service Unavailable"));
  put(out, "ui_web_reply", "ok-escaped", reply(201, "{\"token\":\"a\\u00e7\\\"b\"}"));
}

// A viewer's first flight to the host through the tunnel: what its inner
// endpoint writes to the virtual socket when it starts to connect.
void tunnel_seeds(const fs::path& out) {
  // Needed for its fingerprint alone. No host runs here, so nothing answers and the client gets no
  // further than its opening packets.
  const auto host = unwrap(vesk::generate_identity(), "identity");
  asio::io_context io;
  Bytes first_flight;
  {
    auto queues = vesk::make_tunnel_queues();
    auto& pump_out = queues.pump_out;
    auto socket = std::make_shared<vesk::VirtualSocket>(std::move(queues.socket_out),
                                                        std::move(queues.socket_in), vesk::VIEWER_TUNNEL_ADDR);
    auto endpoint = unwrap(vesk::virtual_client_endpoint(io.get_executor(), socket), "client");
    auto config = unwrap(vesk::client_config(host.fingerprint), "client config");
    config.transport = vesk::tunnel_transport_config();
    auto connecting = unwrap(endpoint.connect(config, vesk::HOST_TUNNEL_ADDR, vesk::SERVER_NAME), "connect");
    for (int i = 0; i < 20; ++i) {
      // A context that ran out of work is stopped, and poll() would then return at once; restart()
      // lets the next round run handlers that became ready since.
      io.restart();
      io.poll();
    }
    std::optional<vesk::TunnelPacket> packet;
    int n = 0;
    while (pump_out.try_receive(packet) == vesk::TryReceive::Received) {
      Bytes one;
      vesk::fuzz::append_record(one, packet->bytes);
      put(out, "net_tunnel_incoming", "packet-" + std::to_string(n++), one);
      vesk::fuzz::append_record(first_flight, packet->bytes);
    }
    // Without this check a client that stayed silent would leave an empty seed unnoticed.
    if (n == 0) fail("the client sent nothing");
  }
  // The endpoint's handle went with the block above; this round runs what it left queued while the
  // context still exists.
  io.restart();
  io.poll();
  put(out, "net_tunnel_incoming", "first-flight-twice", [&] {
    // Records carry their own length, so joining two runs gives one valid sequence in which the
    // host sees every packet again, up to the target's cap of 8.
    Bytes twice = first_flight;
    twice.insert(twice.end(), first_flight.begin(), first_flight.end());
    return twice;
  }());
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong call returns 2, while a seed that cannot be made exits with 1 through fail().
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  std::string scratch = (fs::temp_directory_path() / "vesk-seeds-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X characters, so it needs the string's own buffer,
  // and scratch then holds the real path.
  if (::mkdtemp(scratch.data()) == nullptr) fail("scratch directory");
  message_seeds(out);
  relay_seeds(out);
  identity_seeds(out);
  audit_seeds(out, scratch);
  video_seeds(out);
  assembly_seeds(out);
  length_prefixed_seeds(out);
  unattended_seeds(out);
  web_reply_seeds(out);
  tunnel_seeds(out);
  sps_seeds(out);
  fs::remove_all(scratch);
  return 0;
}
