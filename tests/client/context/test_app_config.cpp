// The shell configuration and the assembled context: window definitions,
// identity, the content security policy, the updater and deep-link settings,
// the package version and the default window icon.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "client/context/app_context.h"
#include "client/context/csp.h"
#include "core/endpoints/service_names.h"

using namespace kavrel::context;
using kavrel::platform::shell::Position;
using kavrel::platform::shell::Size;
using kavrel::platform::shell::TitleBarStyle;
using kavrel::platform::shell::WindowSpec;

TEST(AppConfig, IdentityAndWindowsInListOrder) {
  const AppConfig c = build_app_config();
  EXPECT_EQ(c.product_name, "Kavrel");
  EXPECT_EQ(c.version, "0.19.2");
  EXPECT_EQ(c.identifier, "com.kavrel.client");
  EXPECT_FALSE(c.main_binary_name.has_value());
  ASSERT_EQ(c.windows.size(), 2u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[1].label, "overlay");
  EXPECT_EQ(c.window("overlay"), &c.windows[1]);
  EXPECT_EQ(c.window("Overlay"), nullptr);
}

TEST(AppConfig, MainWindowIsFramelessCentredAndBounded) {
  const WindowSpec& w = *build_app_config().window("main");
  EXPECT_TRUE(w.create_at_start);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Kavrel");
  EXPECT_FALSE(w.position.has_value());
  EXPECT_EQ(w.size, (Size{700, 840}));
  EXPECT_EQ(w.min_size, (Size{620, 600}));
  EXPECT_FALSE(w.max_size.has_value());
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.shadow);
  EXPECT_FALSE(w.transparent);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.skip_taskbar);
}

TEST(AppConfig, OverlayIsHiddenTransparentAndAboveOthers) {
  const WindowSpec& w = *build_app_config().window("overlay");
  EXPECT_TRUE(w.create_at_start);  // exists from launch, so showing it needs no creation
  EXPECT_EQ(w.url, "/overlay");
  EXPECT_EQ(w.title, "Kavrel Overlay");
  EXPECT_EQ(w.position, (Position{10, 10}));
  EXPECT_EQ(w.size, (Size{800, 240}));
  EXPECT_FALSE(w.min_size.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.shadow);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
}

TEST(AppConfig, PropertiesBothWindowsShare) {
  for (const WindowSpec& w : build_app_config().windows) {
    SCOPED_TRACE(w.label);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.focus && w.focusable);
    EXPECT_TRUE(w.drag_drop && w.allow_link_preview && w.javascript);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_bottom || w.visible_on_all_workspaces);
    EXPECT_FALSE(w.content_protected || w.hidden_title || w.accept_first_mouse || w.incognito);
    EXPECT_FALSE(w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.use_https_scheme);
    EXPECT_FALSE(w.disable_input_accessory_view);
    EXPECT_EQ(w.title_bar_style, TitleBarStyle::visible);
  }
}

TEST(AppConfig, PolicyHasSixDirectivesInOrder) {
  const AppConfig c = build_app_config();
  const Csp csp = Csp::parse(c.security.csp);
  std::vector<std::string> names;
  for (const CspDirective& d : csp.directives()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "connect-src", "img-src",
                                             "font-src"}));
  EXPECT_EQ(csp.find("script-src")->sources, std::vector<std::string>{"'self'"});
  EXPECT_EQ(csp.find("style-src")->sources, (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(csp.find("img-src")->sources,
            (std::vector<std::string>{"'self'", "asset:", "http://asset.localhost", "data:", "blob:"}));
  EXPECT_EQ(csp.find("font-src")->sources, (std::vector<std::string>{"'self'", "data:"}));
  const auto& connect = csp.find("connect-src")->sources;
  ASSERT_EQ(connect.size(), 13u);
  EXPECT_EQ(connect[0], "'self'");
  EXPECT_EQ(connect[1], "ipc:");
  EXPECT_EQ(connect[2], "http://ipc.localhost");
  EXPECT_EQ(connect[3], "https://" + std::string(kavrel::endpoint::service::kApiHost));
  for (std::size_t i = 3; i < connect.size(); ++i) EXPECT_TRUE(connect[i].starts_with("https://")) << connect[i];
  EXPECT_EQ(csp.to_string(), c.security.csp);  // parsing and writing back loses nothing

  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_TRUE(c.security.asset_csp_modification);
  EXPECT_FALSE(c.security.asset_protocol_enabled);
  EXPECT_TRUE(c.security.asset_protocol_scope.empty());
}

TEST(AppConfig, UpdaterAndDeepLinkSettings) {
  const AppConfig c = build_app_config();
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins[0].first, "updater");
  EXPECT_EQ(c.plugins[1].first, "deep-link");

  const std::string updater(*c.plugin("updater"));
  // Keys in the documented order.
  const auto at = [&](const char* key) { return updater.find(std::string("\"") + key + "\""); };
  EXPECT_LT(at("active"), at("dialog"));
  EXPECT_LT(at("dialog"), at("endpoints"));
  EXPECT_LT(at("endpoints"), at("pubkey"));
  EXPECT_LT(at("pubkey"), at("windows"));
  const auto u = nlohmann::json::parse(updater);
  EXPECT_EQ(u.at("active"), true);
  EXPECT_EQ(u.at("dialog"), false);
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  const std::string endpoint = u.at("endpoints").at(0);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/stable/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_EQ(endpoint, updater_endpoint("stable"));
  EXPECT_TRUE(u.at("pubkey").is_string());
  EXPECT_EQ(u.at("windows"), nlohmann::json({{"installMode", "basicUi"}}));

  EXPECT_EQ(*c.plugin("deep-link"), R"({"desktop":{"schemes":["kavrel"]},"mobile":[]})");
  EXPECT_FALSE(c.plugin("store").has_value());
}

TEST(AppConfig, BuildAndBundleSettings) {
  const AppConfig c = build_app_config();
  EXPECT_EQ(c.build.dev_url, "http://localhost:3420/");
  EXPECT_EQ(c.build.frontend_dist, "../../dist");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.macos_minimum_system_version, "14.0");
  EXPECT_TRUE(c.app.macos_private_api);
  EXPECT_FALSE(c.app.with_global_api);
  EXPECT_FALSE(c.app.enable_gtk_app_id);
}

TEST(SemVer, ParsesOnlyWholeVersions) {
  EXPECT_EQ(parse_semver("0.19.2"), (SemVer{0, 19, 2, "", ""}));
  EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5"), (SemVer{1, 2, 3, "rc.1", "build.5"}));
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3", "-1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

TEST(BuildContext, AssemblesPackageIconPolicyAndAssets) {
  auto ctx = build_context(AssetTable(AssetData{}));
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(ctx->package.name, "Kavrel");
  EXPECT_EQ(ctx->package.version, (SemVer{0, 19, 2, "", ""}));
  EXPECT_EQ(ctx->package.authors, "");
  EXPECT_EQ(ctx->package.description, "");
  EXPECT_EQ(ctx->package.crate_name, "kavrel-client");
  EXPECT_EQ(ctx->default_window_icon.width, 32u);
  EXPECT_EQ(ctx->default_window_icon.height, 32u);
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
  const auto alpha = [&](int x, int y) { return ctx->default_window_icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);      // a round icon: transparent corner
  EXPECT_EQ(alpha(16, 16), 255);  // opaque centre
  EXPECT_EQ(ctx->isolation, PageIsolation::none);
  EXPECT_EQ(ctx->access.allowed().size(), 111u);
  EXPECT_EQ(ctx->config.windows.size(), 2u);
}
