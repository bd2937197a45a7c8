/*
 * Checks the finished configuration record field by field, then the same record made through the
 * thread. Most tests build it with a null asset pointer, which works because generate_app_context
 * stores the pointer without using it. The updater test decodes the public key down to its raw
 * bytes, and the last two tests cover success and a throwing generator in run_context_creation.
 */
#include "talvero/context/app_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace talvero::context {
namespace {

namespace shell = platform::shell;

// Decodes padded base64 and drops the bytes that stand for padding. Text that OpenSSL rejects
// gives an empty string, which then fails the caller's checks. The buffer is as long as the text,
// more than the three bytes needed for every four characters.
std::string base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes. For "TQ==" it returns 3, the last other
  // character is at index 1, so pad is 4 - 1 - 1 = 2 and one byte remains.
  std::size_t pad = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(AppContext, IdentityAndFrontEnd) {
  AppContext ctx = generate_app_context(nullptr);
  EXPECT_EQ(ctx.package.product_name, "Talvero");
  EXPECT_EQ(ctx.package.version, "0.1.93");
  EXPECT_EQ(ctx.package.description, "Talvero desktop shell");
  EXPECT_EQ(ctx.package.package_name, "talvero");
  EXPECT_EQ(ctx.identifier, "app.talvero.desktop");
  EXPECT_EQ(ctx.frontend.dist_dir, "dist/app");
  EXPECT_EQ(ctx.frontend.dev_url, "http://localhost:5173");
  EXPECT_EQ(ctx.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns",
                                                        "icons/icon.ico"}));
  EXPECT_EQ(ctx.bundle.external_bin, (std::vector<std::string>{"binaries/fernhand"}));
}

TEST(AppContext, TheThreeWindows) {
  AppContext ctx = generate_app_context(nullptr);
  // Fatal on a mismatch, because the loop and the checks after it index the list up to 2.
  ASSERT_EQ(ctx.windows.size(), 3u);
  struct Want {
    const char* label;
    const char* page;
    shell::LogicalSize size;
    bool centered, focused, always_on_top, skip_taskbar;
  };
  const Want want[] = {{"main", "index.html", {1180, 760}, true, true, false, false},
                       {"overlay", "overlay.html", {52, 34}, false, false, true, true},
                       {"correction", "correction.html", {600, 300}, true, true, true, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& w = ctx.windows[i];
    // Adds the window's label to a failure message, since the same checks run for each window.
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(w.label, want[i].label);
    EXPECT_EQ(w.page, want[i].page);
    EXPECT_EQ(w.title, "Talvero");
    EXPECT_EQ(w.size, want[i].size);
    EXPECT_EQ(w.centered, want[i].centered);
    EXPECT_EQ(w.focused, want[i].focused);
    EXPECT_EQ(w.always_on_top, want[i].always_on_top);
    EXPECT_EQ(w.skip_taskbar, want[i].skip_taskbar);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.shadow);
    EXPECT_TRUE(w.transparent);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.focusable);
    EXPECT_TRUE(w.drag_drop_enabled);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_bottom || w.visible_on_all_workspaces ||
                 w.content_protected);
    EXPECT_FALSE(w.zoom_hotkeys_enabled || w.browser_extensions_enabled);
  }
  EXPECT_EQ(ctx.windows[0].min_size, (shell::LogicalSize{960, 640}));
  EXPECT_FALSE(ctx.windows[1].min_size.has_value());
  EXPECT_EQ(ctx.windows[1].position, (shell::LogicalPosition{0, 0}));
}

TEST(AppContext, UpdaterSettingsComeFromTheBuild) {
  AppContext ctx = generate_app_context(nullptr);
  // A reference into ctx.plugins, so ctx has to stay alive while it is used.
  const Json& updater = ctx.updater();
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint, "https://" + std::string(update_host()) +
                          "/talvero/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(updater["windows"], (Json{{"installMode", "quiet"}}));

  std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey, update_pubkey());
  ASSERT_EQ(pubkey.size(), 152u);
  std::string file = base64_decode(pubkey);
  auto newline = file.find('\n');
  // Without this stop, npos + 1 would wrap to 0 and the whole text would be taken as the key line.
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(file.rfind("untrusted comment: ", 0), 0u);
  std::string key_line = file.substr(newline + 1);
  ASSERT_FALSE(key_line.empty());
  EXPECT_EQ(key_line.back(), '\n');
  // The newline has to go before decoding: base64_decode counts padding from the very end of the
  // text, and a newline there would hide it.
  key_line.pop_back();
  std::string key = base64_decode(key_line);
  // 2 bytes of "Ed", 8 of key id and 32 of key make 42, which base64 writes as 56 characters
  // without padding.
  ASSERT_EQ(key.size(), 42u);  // "Ed", key id, Ed25519 key
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppContext, PagesGetOnlyTheShellCommandsTheyCall) {
  AppContext ctx = generate_app_context(nullptr);
  const std::set<std::string> all{"main", "overlay", "correction"};
  std::map<std::string, std::set<std::string>, std::less<>> want{
      {std::string(shell::kAppVersion), all},
      {std::string(shell::kEventListen), all},
      {std::string(shell::kEventUnlisten), all},
      {std::string(shell::kWindowOuterPosition), all},
      {std::string(shell::kWindowMinimize), all},
      {std::string(shell::kWindowStartDragging), all},
      {std::string(shell::kWindowSetShape), {"overlay"}}};
  // Compares the whole map, so a grant too many fails the test just as a missing one does.
  EXPECT_EQ(ctx.permissions.windows_by_command, want);
  EXPECT_EQ(ctx.permissions.scope,
            (Json{{"allow", Json::array({Json{{"event", "runtime:transcript"}}})},
                  {"deny", Json::array()}}));
  ASSERT_EQ(ctx.capabilities.size(), 3u);
  EXPECT_EQ(ctx.capabilities[1].windows, (std::vector<std::string>{"main"}));
  EXPECT_EQ(ctx.capabilities[2].windows, (std::vector<std::string>{"overlay"}));
}

// Both capabilities name x, so its windows are united, but sharing x must not give the overlay y
// as well.
TEST(AppContext, ResolvingCapabilitiesUnitesTheirWindows) {
  auto table = resolve_capabilities({{"a", {"main"}, {"x", "y"}}, {"b", {"overlay"}, {"x"}}},
                                    Json::object());
  EXPECT_TRUE(table.allows("overlay", "x"));
  EXPECT_TRUE(table.allows("main", "y"));
  EXPECT_FALSE(table.allows("overlay", "y"));
}

TEST(AppContext, DefaultIconIsSixteenSquareRgba) {
  AppContext ctx = generate_app_context(nullptr);
  EXPECT_EQ(ctx.default_window_icon.width, 16u);
  EXPECT_EQ(ctx.default_window_icon.height, 16u);
  // 16 * 16 pixels of 4 bytes.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 1024u);
  EXPECT_EQ(ctx.default_window_icon.rgba[3], 0);  // the corner is transparent
  // The brand mark: a green plate with dark bars, the longest one in the middle.
  auto pixel = [&](int x, int y) {
    // Rows are stored one after another: pixel (3, 2) starts at byte (2 * 16 + 3) * 4 = 140, pixel
    // (8, 7) at 480.
    const std::uint8_t* p = &ctx.default_window_icon.rgba[static_cast<std::size_t>(y * 16 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  auto plate = pixel(3, 2);
  EXPECT_EQ(plate[3], 255);
  EXPECT_GT(plate[1], plate[0]);
  // Green above red, and red more than 64 above blue, makes a yellowish green without fixing the
  // exact shade.
  EXPECT_GT(plate[0], plate[2] + 0x40);
  auto bar = pixel(8, 7);
  // The bar may be slightly see-through from edge smoothing, so alpha needs to be above 192 rather
  // than 255; its brightest channel must stay below 112.
  EXPECT_GT(bar[3], 0xc0);
  EXPECT_LT(std::max({bar[0], bar[1], bar[2]}), 0x70);
}

TEST(AppContext, CreationOnItsOwnThreadGivesTheSameRecord) {
  auto assets = std::make_shared<const EmbeddedAssets>(EmbeddedTable{});
  auto made = run_context_creation(assets);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->identifier, "app.talvero.desktop");
  // Shared pointers compare by address, so this shows that the same asset object came through the
  // thread, not a copy.
  EXPECT_EQ(made->assets, assets);
  shell::ShellConfig config = made->shell_config();
  EXPECT_EQ(config.identifier, "app.talvero.desktop");
  EXPECT_EQ(config.version, "0.1.93");
  EXPECT_EQ(config.windows.size(), 3u);
  EXPECT_EQ(config.assets, assets);
  EXPECT_EQ(config.permissions, made->permissions);
  EXPECT_EQ(config.plugins, made->plugins);
}

// The generator is replaced by one that throws. Its AppContext return type is written out because
// a lambda that only throws would otherwise return void and not fit the parameter.
TEST(AppContext, APanicInTheCreationIsOneLineWithItsPrefixOnce) {
  auto made =
      run_context_creation(nullptr, [](std::shared_ptr<const EmbeddedAssets>) -> AppContext {
        throw std::runtime_error("no window table");
      });
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind, ContextCreationError::Kind::kPanicked);
  EXPECT_EQ(made.error().text(),
            "the generated application context panicked during creation: no window table");
}

}  // namespace
}  // namespace talvero::context
