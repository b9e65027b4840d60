// A hand-written settings file the program could not use, as the trader meets it in the
// window: the real application in this process started from what start-up loaded (the
// defaults, and the notice of the file), the settings dialog saved with its own button.
#include "app/src/settings/settings_file.h"
#include "tests/e2e/page_driver.h"
#include "tests/e2e/support.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace kestrova_e2e;
using D = PageDriver;
using kestrova2::config::Kestrova2Config;

constexpr const char* kMain = "main";
constexpr const char* kMainTitle = "Kestrova2 v0.1.1374 (0636e354)";

std::string text_of(const std::string& selector) {
  Json v = D::value(kMain, "document.querySelector(" + js(selector) + ")?.textContent ?? null");
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Opens the settings dialog with Escape, presses Save on the tab shown once its settings
// have loaded, and waits for the outcome in the dialog's action row.
constexpr const char* kSaveInDialog = R"JS((async () => {
  const pause = () => new Promise((r) => setTimeout(r, 50));
  const until = async (ok) => { for (let i = 0; i < 600 && !ok(); i++) await pause(); return !!ok(); };
  if (!document.querySelector('.backdrop')) window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
  if (!(await until(() => document.querySelector('.backdrop .save') && !document.querySelector('.backdrop .save').disabled))) {
    throw new Error('the dialog never became ready to save');
  }
  // An earlier save's outcome goes by itself after 2 s: the next outcome is this save's.
  await until(() => !document.querySelector('.backdrop .status'));
  document.querySelector('.backdrop .save').click();
  await pause();
  if (!(await until(() => document.querySelector('.backdrop .save').textContent === 'Save' &&
      document.querySelector('.backdrop .status')))) {
    throw new Error('the save never ended');
  }
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return document.querySelector('.backdrop .status').textContent;
})())JS";

class SettingsFilePage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto wm = shared_window_manager();
    ASSERT_TRUE(wm.has_value()) << wm.error();
  }
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Start-up did not use the settings file: the status bar says so, and so does the top of the
// settings dialog, naming what the next save does. Once Save has kept the file as a copy and
// written the settings in use, both say where the copy is and no longer what a save will do.
// A second save, with another change, replaces the settings the first one wrote: neither the
// status bar nor the dialog says anything of a file not used any more.
TEST_F(SettingsFilePage, TheWordAboutASettingsFileNotUsedStaysTrueAcrossSaves) {
  const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / ".config" / "kestrova2";
  const std::filesystem::path file = dir / "config.toml";
  const std::string original = "[broker]\nbroker_type = \"ibkr\"\ngateway_address = \"127.0.0.1:4002\"\n";
  std::filesystem::create_directories(dir);
  std::ofstream(file) << original;
  auto loaded = Kestrova2Config::load_at_start();
  ASSERT_TRUE(loaded.notice.has_value());
  const std::string not_used = *loaded.notice;
  ASSERT_NE(not_used.find("the next save of the settings keeps that file as " + file.string() + ".bad"),
            std::string::npos)
      << not_used;
  auto failed = D::start(std::move(loaded.settings), not_used);
  ASSERT_FALSE(failed.has_value()) << *failed;
  ASSERT_TRUE(D::await_page(kMain)) << "the main page never answered";
  ASSERT_TRUE(D::pump_until([] { return D::handle().title(kMain).value_or("") == kMainTitle; }));
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.status-bar .depth-status')?.textContent === " +
                                       js(not_used)))
      << text_of(".status-bar");

  ASSERT_EQ(D::value(kMain, "(window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), true)"), true);
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.backdrop .save') && "
                                   "!document.querySelector('.backdrop .save').disabled"));
  EXPECT_EQ(text_of(".backdrop .box > .file-notice"), not_used) << text_of(".backdrop .box");
  EXPECT_TRUE(D::screenshot("settings-file-not-used.png"));

  // The first save keeps the file whole beside the settings now written, which start-up uses.
  const std::string kept = "Settings file " + file.string() + " not used: missing field `base_url`. It is kept as " +
                           file.string() + ".bad; the settings in use are saved in its place.";
  ASSERT_EQ(D::value(kMain, kSaveInDialog), "Saved") << text_of(".backdrop .box");
  EXPECT_EQ(file_text(file.string() + ".bad"), original);
  EXPECT_FALSE(Kestrova2Config::load_at_start().notice.has_value());
  EXPECT_TRUE(D::await_true(kMain, "document.querySelector('.backdrop .box > .file-notice')?.textContent === " +
                                       js(kept)))
      << text_of(".backdrop .box");
  EXPECT_TRUE(D::await_true(kMain, "document.querySelector('.status-bar .depth-status')?.textContent === " +
                                       js(kept)))
      << text_of(".status-bar");
  EXPECT_TRUE(D::screenshot("settings-file-kept.png"));

  // The second save, of another broker address, writes over the settings the first one wrote.
  ASSERT_EQ(D::value(kMain, R"JS((() => {
    const url = [...document.querySelectorAll('.backdrop label.field')]
        .find((l) => l.querySelector('span')?.textContent === 'URL')?.querySelector('input');
    if (!url) return false;
    url.value = 'https://dxtrade.test';
    url.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  })())JS"),
            true)
      << text_of(".backdrop .box");
  ASSERT_EQ(D::value(kMain, kSaveInDialog), "Saved") << text_of(".backdrop .box");
  const auto in_use = Kestrova2Config::load_at_start();
  EXPECT_FALSE(in_use.notice.has_value());
  EXPECT_EQ(in_use.settings.broker.base_url, "https://dxtrade.test");
  EXPECT_EQ(file_text(file.string() + ".bad"), original);
  const std::string file_named = ".textContent.includes(" + js(file.string()) + ")";
  EXPECT_TRUE(D::await_true(kMain, "document.querySelector('.backdrop .box') && "
                                   "!document.querySelector('.backdrop .box > .file-notice') && "
                                   "!document.querySelector('.backdrop .box')" + file_named))
      << text_of(".backdrop .box");
  EXPECT_TRUE(D::await_true(kMain, "document.querySelector('.status-bar') && "
                                   "!document.querySelector('.status-bar')" + file_named))
      << text_of(".status-bar");
  EXPECT_TRUE(D::screenshot("settings-file-saved-again.png"));
  EXPECT_EQ(D::close_main_window(kMainTitle), 0);
}

}  // namespace
