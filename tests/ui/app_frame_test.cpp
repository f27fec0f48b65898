/*
 * Runs the app's drawing and connection code with a fake toolkit and a headless ImGui context. The
 * fixture swaps the two functions that start sessions for ones that record their arguments, then
 * plays the session's part by writing status and pictures into the handle shared with the app. A
 * test usually calls direct_connect, then deliver, then draw_frame, and checks the recorded calls,
 * the app's fields and the texture counters. deliver needs a connected viewer, since it writes
 * through app_->viewer. The tests at the end use no app: they check that the fonts cover the
 * listed texts and how glyph_text maps emoji.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/src/main/app.h"
#include "app/src/main/glyph_text.h"
#include "app/src/main/home_screen.h"
#include "app/src/main/viewer_screen.h"
#include "tests/ui/fake_app.h"
#include "tests/ui/fake_toolkit.h"

namespace vesk {
namespace {

using test::FakeToolkit;
using test::HeadlessContext;

// 64 hex digits, the same 32 twice, which parse_hex32 turns into the fingerprint the tests compare
// with.
constexpr const char* GOOD_PIN = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The arguments of one start_viewer call, copied so that a test can check them after the call has
// returned. The repaint handle is not kept.
struct ViewerCall {
  std::string address;
  Fingerprint pin;
  std::string password;
  std::string device_name;
};

class AppFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::fake_app(toolkit_);
    // Both replacements capture the fixture and append to its vectors, so the size of a vector
    // tells how many sessions the app tried to start.
    app_->modes.start_host = [this](std::uint16_t port, std::string password, RepaintHandle) {
      host_calls_.emplace_back(port, password);
      return test::fake_direct_host_handle();
    };
    app_->modes.start_viewer = [this](std::string address, Fingerprint pin, std::string password,
                                      std::string device_name, RepaintHandle) {
      viewer_calls_.push_back({address, pin, password, device_name});
      // The receiving end of the input channel moves into the fixture; left in parts, it would be
      // destroyed when this function returns, while the app still holds the handle.
      auto parts = make_viewer_parts(nullptr);
      viewer_rx_.push_back(std::move(parts.input_rx));
      return parts.handle;
    };
  }

  // A delivered picture has no effect on the app's fields or textures until a frame is drawn, so
  // tests call this before checking them.
  void draw_frame() {
    context_.frame([&] { app_->draw(toolkit_); });
  }

  // Puts a picture into the running viewer's frame buffer.
  void deliver(std::uint32_t w, std::uint32_t h, std::size_t bytes,
               std::optional<CursorPos> cursor = {}) {
    // The byte count is a parameter of its own and not worked out from w and h, so a test can
    // deliver a picture whose size does not match its data.
    app_->viewer->frame_buffer->set(
        FrameBuffer{true, std::vector<std::uint8_t>(bytes), w, h, cursor});
    // Raised after the picture is stored, so whoever sees the new count also finds the new
    // picture.
    ++*app_->viewer->frames_received;
  }

  // Members are destroyed in reverse order: app_ goes before the toolkit and the ImGui context it
  // was used with, so this order matters.
  HeadlessContext context_;
  FakeToolkit toolkit_;
  std::unique_ptr<App> app_;
  std::vector<std::pair<std::uint16_t, std::string>> host_calls_;
  std::vector<ViewerCall> viewer_calls_;
  std::vector<Receiver<InputEvent>> viewer_rx_;
};

// The address has blanks around it and no port, and comes out trimmed with 7878 added. The pin
// mixes upper and lower case and has blanks and a newline around it, yet must equal the lower-case
// GOOD_PIN once parsed.
TEST_F(AppFrame, ConnectCompletesTheAddressAndAcceptsAPinInEitherCaseWithBlanks) {
  app_->direct_address = " 192.168.1.42 ";
  app_->direct_pin = "  00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff\n";
  app_->direct_password = "123456";
  direct_connect(*app_, app_->repaint);
  ASSERT_EQ(viewer_calls_.size(), 1u);
  EXPECT_EQ(viewer_calls_[0].address, "192.168.1.42:7878");
  EXPECT_EQ(viewer_calls_[0].pin, *parse_hex32(GOOD_PIN));
  EXPECT_EQ(viewer_calls_[0].password, "123456");
  EXPECT_EQ(viewer_calls_[0].device_name, "OFIS-PC");
  EXPECT_FALSE(app_->direct_error);
  EXPECT_TRUE(app_->viewer);
}

TEST_F(AppFrame, ShortPinShowsTheErrorAndStartsNothing) {
  app_->direct_address = "10.0.0.5:9000";
  // Dropping the first digit leaves 63, one too few.
  app_->direct_pin = std::string(GOOD_PIN).substr(1);
  direct_connect(*app_, app_->repaint);
  EXPECT_TRUE(viewer_calls_.empty());
  EXPECT_FALSE(app_->viewer);
  EXPECT_EQ(app_->direct_error, "Güvenlik kodu (pin) 64 haneli hex olmalı.");

  app_->direct_pin = GOOD_PIN;  // a later good click clears it
  direct_connect(*app_, app_->repaint);
  EXPECT_FALSE(app_->direct_error);
  // The refused click recorded nothing, so the good one is entry 0. An address that already names
  // a port keeps it.
  EXPECT_EQ(viewer_calls_.at(0).address, "10.0.0.5:9000");
}

TEST_F(AppFrame, PictureOfTheWrongByteCountIsNotUploaded) {
  app_->direct_pin = GOOD_PIN;
  app_->direct_address = "10.0.0.5";
  direct_connect(*app_, app_->repaint);
  app_->viewer->status->set(ViewerStatus::zividaved(1920, 1080));

  // 1920 × 1080 pixels at 4 bytes each are 8,294,400 bytes; this picture is one byte short.
  deliver(1920, 1080, 8'294'399);
  draw_frame();
  EXPECT_EQ(toolkit_.textures->created, 0);
  // The session's counter is already 1, but a refused picture does not move the app's own count.
  EXPECT_EQ(app_->last_frame_count, 0u);

  deliver(1920, 1080, 8'294'400, CursorPos{0.25F, 0.5F});
  draw_frame();
  EXPECT_EQ(toolkit_.textures->created, 1);
  EXPECT_EQ(toolkit_.textures->names, std::vector<std::string>{"remote"});
  // The app takes over the session's counter, which the refused picture raised too: two deliveries
  // give 2 after a single upload.
  EXPECT_EQ(app_->last_frame_count, 2u);
  EXPECT_EQ(app_->remote_cursor, (CursorPos{0.25F, 0.5F}));

  // Later pictures replace the image of the same texture; frames drawn
  // without a new picture copy nothing.
  deliver(1280, 720, 1280 * 720 * 4);
  // The first of these frames uploads the picture and the second finds nothing new, hence one
  // replacement for two frames.
  draw_frame();
  draw_frame();
  EXPECT_EQ(toolkit_.textures->created, 1);
  EXPECT_EQ(toolkit_.textures->replaced, 1);
  EXPECT_EQ(app_->remote_texture->width(), 1280u);
  // The last picture came without a cursor, which clears the position left by the one before.
  EXPECT_FALSE(app_->remote_cursor);
}

TEST_F(AppFrame, DisconnectStopsTheSessionAndTheNextSessionGetsANewTexture) {
  app_->direct_pin = GOOD_PIN;
  app_->direct_address = "10.0.0.5";
  direct_connect(*app_, app_->repaint);
  // Taken out beforehand because disconnect_viewer empties app_->viewer, and the flag has to be
  // read after that.
  auto stop = app_->viewer->stop;
  // 4 × 2 pixels at 4 bytes each make exactly 32 bytes, so this picture is accepted.
  deliver(4, 2, 32, CursorPos{0.5F, 0.5F});
  draw_frame();
  ASSERT_EQ(toolkit_.textures->alive, 1);

  disconnect_viewer(*app_);
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(app_->viewer);
  EXPECT_EQ(toolkit_.textures->alive, 0);
  // The next session counts from zero again. With the old count of 1 left here, its first picture
  // would also be number 1 and could pass for one already drawn.
  EXPECT_EQ(app_->last_frame_count, 0u);
  EXPECT_FALSE(app_->remote_cursor);
  draw_frame();  // the home screen again

  direct_connect(*app_, app_->repaint);
  deliver(4, 2, 32);
  draw_frame();
  EXPECT_EQ(toolkit_.textures->created, 2);
}

TEST_F(AppFrame, EndedSessionKeepsItsHandleUntilDisconnect) {
  app_->direct_pin = GOOD_PIN;
  app_->direct_address = "10.0.0.5";
  direct_connect(*app_, app_->repaint);
  // The failure is set before the picture arrives, so the frame below sees an ended session with a
  // valid picture waiting. It must skip the upload but leave the handle for the user to
  // disconnect.
  app_->viewer->status->set(ViewerStatus::failed("handshake/pin doğrulaması başarısız"));
  deliver(4, 2, 32);
  draw_frame();
  EXPECT_TRUE(app_->viewer);
  EXPECT_EQ(toolkit_.textures->created, 0);  // no picture upload after the end
}

TEST_F(AppFrame, StopHostingStopsAndForgetsTheDirectHost) {
  draw_frame();
  // The host is started through the replaced function directly, with the app's own port and
  // password. The check at the end also shows that the password stays text, with its leading
  // zeros.
  app_->direct_host = app_->modes.start_host(app_->port, app_->session_password, app_->repaint);
  auto stop = app_->direct_host->stop;
  draw_frame();
  app_->stop_hosting();
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(app_->direct_host);
  EXPECT_EQ(host_calls_.at(0), (std::pair<std::uint16_t, std::string>{7878, "004217"}));
}

TEST(Glyphs, EveryTextOfTheScreensHasItsGlyphs) {
  HeadlessContext context;
  const FontSet fonts = build_fonts(*ImGui::GetIO().Fonts);
  // The test knows only the texts in this list, so a text added to a screen has to be added here
  // too.
  const char* texts[] = {
      "Bu bilgisayara izin ver", "Bu cihazın adresi:", "📋", "🔄", "Şifre:", "▶  Paylaşımı Başlat",
      "🔑 Güvenlik kodu (pin):", "🟢 Dinleniyor — bağlantı bekleniyor",
      "🔴 Bağlı: x (ekranınız paylaşılıyor)", "⚠ Hata: x",
      "🧾 Denetim izi: 0 kayıt • vesk-audit.jsonl", "SIEM'e aktar (CEF)",
      "⏹  Paylaşımı Durdur", "Uzak bilgisayara bağlan",
      "Adres (IP:port):", "Güvenlik kodu (pin — host'ta görünür):", "🔗  Bağlan",
      "Güvenlik kodu (pin) 64 haneli hex olmalı.", "⏹  Bağlantıyı Kes", "Bağlanıyor…",
      "Kimlik doğrulanıyor…", "🟢 Bağlı • 1920×1080 • 🔒", "⚠ Başarısız: x", "Kapandı",
      "İlk kare bekleniyor…", "Bağlantı sonlandı. Ana ekrana dönmek için 'Bağlantıyı Kes'.",
      "röle: hazır", "denetim izi: 0 kayıt", "uçtan uca şifreli", "🔔 🌐 🔓 📤 📥 ✅ ❌ ÇçĞğİıÖöŞşÜü",
      // Relay section, approval prompt and unattended access.
      "🌐 Farklı ağdan / internet üzerinden bağlan (röle)",
      "Ortak sunucu (Vesk Bulut) — ücretsiz, kurulum yok",
      "Erişim anahtarı:", "XXXX-XXXX-XXXX-XXXX", "🌐 ücretsiz al",
      "Röle adresi:", "örn. 192.168.2.22:7879", "Röle kodu:", "röle kodu",
      "📤  Bu bilgisayarı paylaş",
      "Gözetimsiz erişim açık — bu bilgisayar zaten sürekli paylaşımda. Aşağıdaki 'Gözetimsiz "
      "erişim' bölümünden "
      "yönet.",
      "Uzaktan bu bilgisayara bağlanılmasına izin ver.", "Röle'ye Kaydol",
      "🟢 Hazır — karşı tarafın bağlanmasını bekliyor",
      "🔴 Bağlı — ekranınız paylaşılıyor", "⚠ x",
      "Kayıt sona erdi — yeniden kaydolmak için önce 'Durdur'.",
      "⏹ Oturum sona erdi",
      "Karşı tarafa şunları söyle:", "Kod:", "Denetim izi: 0 kayıt", "SIEM'e aktar", "Durdur",
      "📥  Uzak bilgisayara bağlan", "Kod (karşı tarafın verdiği):", "güvenlik kodu",
      "Erişim anahtarını gir.", "Röle kodu 64 haneli olmalı.", "gömülü röle pini bozuk",
      "Karşı tarafın kodu 64 haneli olmalı.", "🔔 Bağlantı isteği",
      "Röle üzerinden bir bağlantı isteği geldi.",
      "Ekranınız paylaşılsın ve karşı taraf kontrol etsin mi?", "✅  Onayla", "❌  Reddet",
      "röle: yayında", "🔓 Gözetimsiz erişim (sen yokken bu bilgisayara bağlan)",
      "🟢 Gözetimsiz erişim AÇIK — bu bilgisayar sürekli erişilebilir",
      "• röleye kayıtlı, bağlantı bekliyor", "• birisi bağlı (ekran paylaşılıyor)",
      "⚠ x (yeniden deneniyor)", "Bu cihazın kodu:", "Sabit erişim şifresi:",
      "Evden bağlanırken: yukarıdaki kod + bu şifre. Onay istemez.",
      "Windows açılışında otomatik başlat", "Gözetimsiz erişimi kapat",
      "Bu bilgisayara başında kimse yokken (örn. evden ofise) erişmek için bir kez kur. Hesabınla "
      "giriş yap:",
      "E-posta:", "Hesap şifresi:", "Sabit erişim şifresi (evden gireceğin):",
      "🔓  Gözetimsiz erişimi kur", "Kuruluyor…", "Hesabın yoksa ücretsiz üye ol.",
      "e-posta veya şifre hatalı. Önce üye ol.", "sunucu hatası (500)", "bağlantı hatası: x",
      "e-posta veya şifre hatalı", "cihaz kaydı başarısız: x", "cihaz anahtarı alınamadı",
      "röle adresi çözülemedi: x", "iptal edildi (röleye bağlanırken)",
      "iptal edildi (tünel kurulurken)", "host çevrimiçi değil",
      "iç E2EE handshake (röle üzerinden)"};
  for (ImFont* font : {fonts.body, fonts.strong, fonts.heading, fonts.small}) {
    for (const char* text : texts) {
      // Emoji have to be mapped first, because the fonts are searched for the mapped code points
      // and not for the emoji themselves.
      const std::string glyphs = glyph_text(text);
      for (const char* p = glyphs.c_str(); *p;) {
        unsigned cp = 0;
        // Returns the number of bytes read, so p moves on by one whole character and the loop
        // stops at the terminating zero.
        p += ImTextCharFromUtf8(&cp, p, nullptr);
        // The lookup without fallback returns null for a missing glyph; the ordinary one would
        // return the replacement glyph and hide the gap.
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr)
            << text << ": U+" << std::hex << cp << " in font of size " << font->FontSize;
      }
    }
  }
  // The monospaced fonts are checked against their own short list, without glyph_text, as none of
  // these texts has an emoji.
  for (ImFont* font : {fonts.mono, fonts.mono_bar, fonts.mono_title}) {
    for (const char* text :
         {"vesk", "·", "zividav", "röle: hazır", "röle: yayında", "uçtan uca şifreli",
          "01234567…89abcdef", "denetim izi: 12 kayıt", "••••••"}) {
      for (const char* p = text; *p;) {
        unsigned cp = 0;
        p += ImTextCharFromUtf8(&cp, p, nullptr);
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr) << text;
      }
    }
  }
  EXPECT_NE(fonts.icon_title->FindGlyphNoFallback(static_cast<ImWchar>(ICON_FLAME)), nullptr);
  EXPECT_NE(fonts.small->FindGlyphNoFallback(static_cast<ImWchar>(ICON_PADLOCK)), nullptr);
}

TEST(GlyphText, EmojiBecomePrivateUseAndTheRestStays) {
  const std::string translated = glyph_text("🔗  Bağlan");
  // A private-use character takes three bytes in UTF-8 where the link emoji took four, so the
  // untouched rest begins at byte 3.
  EXPECT_EQ(translated.substr(3), "  Bağlan");
  unsigned cp = 0;
  ImTextCharFromUtf8(&cp, translated.c_str(), nullptr);
  EXPECT_GE(cp, EMOJI_PUA_BASE);
  EXPECT_LT(cp, 0xF000u);
  EXPECT_EQ(glyph_text("⚠ Hata"), "⚠ Hata");          // drawn from the text face
  EXPECT_EQ(glyph_text("✅\uFE0F"), glyph_text("✅"));  // variation selector dropped
  // The two circles differ only in colour, so sharing one glyph would make the states they mark
  // look alike.
  EXPECT_NE(emoji_glyph(U'🟢'), emoji_glyph(U'🔴'));
}

}  // namespace
}  // namespace vesk
