// Build-time tool: writes a C++ source that carries the window's fonts and
// the colour emoji it needs, pre-rasterised, so the program reads no font
// file at run time.
//
//   vesk_embed_fonts OUT.cpp EMOJI.ttf EMOJI_PX name=path.ttf... -- U+XXXX...
//
// Emoji come from a bitmap-only colour font (one strike): each glyph is
// scaled to EMOJI_PX x EMOJI_PX in premultiplied space, centred, and stored
// as straight RGBA.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct FtLibrary {
  FT_Library lib = nullptr;
  FtLibrary() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~FtLibrary() {
    if (lib) FT_Done_FreeType(lib);
  }
  FtLibrary(const FtLibrary&) = delete;
  FtLibrary& operator=(const FtLibrary&) = delete;
};

struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using FacePtr = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;

bool read_file(const std::string& path, std::vector<unsigned char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void write_bytes(std::ostream& out, const std::vector<unsigned char>& bytes) {
  // Octal-escaped string pieces compile much faster than brace lists.
  out << "\"";
  std::size_t column = 0;
  for (unsigned char b : bytes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03o", b);
    out << buf;
    if (++column == 1024) {
      out << "\"\n\"";
      column = 0;
    }
  }
  out << "\"";
}

// Box-filters the premultiplied BGRA glyph into a px x px straight RGBA square.
std::vector<unsigned char> scale_glyph(const FT_Bitmap& bm, int px) {
  const int w = static_cast<int>(bm.width);
  const int h = static_cast<int>(bm.rows);
  const int side = std::max(w, h);
  const double step = static_cast<double>(side) / px;
  const int off_x = (side - w) / 2;
  const int off_y = (side - h) / 2;
  std::vector<unsigned char> out(static_cast<std::size_t>(px) * px * 4, 0);
  for (int oy = 0; oy < px; ++oy) {
    for (int ox = 0; ox < px; ++ox) {
      double acc[4] = {0, 0, 0, 0};
      double count = 0;
      const int y0 = static_cast<int>(oy * step), y1 = std::max(y0 + 1, static_cast<int>((oy + 1) * step));
      const int x0 = static_cast<int>(ox * step), x1 = std::max(x0 + 1, static_cast<int>((ox + 1) * step));
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          count += 1;
          const int gx = sx - off_x, gy = sy - off_y;
          if (gx < 0 || gy < 0 || gx >= w || gy >= h) continue;
          const unsigned char* p = bm.buffer + gy * bm.pitch + gx * 4;
          acc[0] += p[2];  // BGRA -> RGBA
          acc[1] += p[1];
          acc[2] += p[0];
          acc[3] += p[3];
        }
      }
      unsigned char* o = &out[(static_cast<std::size_t>(oy) * px + ox) * 4];
      const double a = acc[3] / count;
      o[3] = static_cast<unsigned char>(a + 0.5);
      for (int c = 0; c < 3; ++c) {
        const double v = a > 0 ? (acc[c] / count) * 255.0 / a : 0.0;
        o[c] = static_cast<unsigned char>(std::clamp(v + 0.5, 0.0, 255.0));
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s OUT.cpp EMOJI.ttf EMOJI_PX name=path... -- U+XXXX...\n", argv[0]);
    return 2;
  }
  const std::string out_path = argv[1];
  const std::string emoji_path = argv[2];
  const int px = std::stoi(argv[3]);
  std::vector<std::pair<std::string, std::string>> fonts;
  std::vector<unsigned long> emoji;
  int i = 4;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "bad font argument: %s\n", argv[i]);
      return 2;
    }
    fonts.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }
  for (++i; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("U+", 0) == 0) arg = arg.substr(2);
    emoji.push_back(std::stoul(arg, nullptr, 16));
  }

  std::ostringstream src;
  src << "// Generated at build time from the system's font files. Do not edit.\n"
         "#include \"app/src/main/embedded_fonts.h\"\n\nnamespace vesk {\nnamespace {\n\n";
  for (const auto& [name, path] : fonts) {
    std::vector<unsigned char> bytes;
    if (!read_file(path, bytes)) {
      std::fprintf(stderr, "cannot read font %s\n", path.c_str());
      return 1;
    }
    src << "const char k_" << name << "[] =\n";
    write_bytes(src, bytes);
    src << ";\nconstexpr std::size_t k_" << name << "_size = " << bytes.size() << ";\n\n";
  }

  FtLibrary ft;
  if (!ft.lib) {
    std::fprintf(stderr, "FreeType init failed\n");
    return 1;
  }
  FT_Face raw = nullptr;
  if (FT_New_Face(ft.lib, emoji_path.c_str(), 0, &raw) != 0) {
    std::fprintf(stderr, "cannot open emoji font %s\n", emoji_path.c_str());
    return 1;
  }
  FacePtr face(raw);
  if (face->num_fixed_sizes < 1 || FT_Select_Size(face.get(), 0) != 0) {
    std::fprintf(stderr, "emoji font has no bitmap strike\n");
    return 1;
  }
  for (unsigned long cp : emoji) {
    const FT_UInt index = FT_Get_Char_Index(face.get(), cp);
    if (index == 0 || FT_Load_Glyph(face.get(), index, FT_LOAD_COLOR) != 0 ||
        face->glyph->bitmap.pixel_mode != FT_PIXEL_MODE_BGRA) {
      std::fprintf(stderr, "emoji U+%04lX missing from %s\n", cp, emoji_path.c_str());
      return 1;
    }
    src << "const char k_emoji_" << std::hex << cp << std::dec << "[] =\n";
    write_bytes(src, scale_glyph(face->glyph->bitmap, px));
    src << ";\n\n";
  }

  src << "const EmbeddedEmoji k_emoji[] = {\n";
  for (unsigned long cp : emoji) {
    src << "    {0x" << std::hex << cp << std::dec << ", reinterpret_cast<const unsigned char*>(k_emoji_"
        << std::hex << cp << std::dec << ")},\n";
  }
  src << "};\n\n}  // namespace\n\n";
  src << "EmbeddedFonts embedded_fonts() {\n  EmbeddedFonts f;\n";
  for (const auto& [name, path] : fonts) {
    src << "  f." << name << " = {reinterpret_cast<const unsigned char*>(k_" << name << "), k_" << name
        << "_size};\n";
  }
  src << "  f.emoji = k_emoji;\n  f.emoji_px = " << px << ";\n  return f;\n}\n\n}  // namespace vesk\n";

  std::ofstream out(out_path, std::ios::binary);
  out << src.str();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
