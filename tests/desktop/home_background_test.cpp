// The home background the host pushes to the main page.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/assets.hpp"
#include "core/base64.hpp"
#include "fake_desktop.hpp"

namespace quillbox {
namespace {

using testing::DesktopTest;
using testing::FakeWindow;
using testing::kResetSettingsScript;
using testing::kSetHomeBackgroundPrefix;
using testing::kSetStatePrefix;
using testing::write_text;

// Checks the JSON that describes the home background and the pushes that carry it to the main
// page. One test writes small picture files and reads home_background_json through background()
// for a table of modes and paths. The other keeps a single file, changes it or the settings
// between calls of push_home_background, and counts the scripts the main window received. Both
// work on the fixture's state_, so the settings must be in place before the text is built or
// pushed.
class HomeBackgroundTest : public DesktopTest {
 protected:
  // The url of the background for a mode and a path.
  Json background(const std::string& mode, const std::string& path) {
    state_.settings().home_background_mode = mode;
    state_.settings().home_background_image_path = path;
    auto parsed = parse_json(home_background_json(state_));
    EXPECT_TRUE(parsed.ok());
    // EXPECT_TRUE records a failed parse but lets the method go on, so a null Json is returned
    // instead of reading a value that is not there.
    return parsed.ok() ? parsed.value() : Json(nullptr);
  }

  std::string default_url() const {
    const auto picture = embedded_asset("background/default.jpg");
    EXPECT_TRUE(picture.has_value() && !picture->empty());
    // The empty fallback keeps a missing asset a reported test failure instead of an access to an
    // empty optional.
    return "data:image/jpeg;base64," + base64_encode(picture.value_or(std::string_view{}));
  }
};

TEST_F(HomeBackgroundTest, ModesFilesAndFallbacks) {
  const auto dir = dir_.path();
  // The contents are plain letters, not pictures, so the expected types can only come from the
  // extension. Four, five and six bytes also cover the three base64 endings: "foob" gives
  // Zm9vYg==, "fooba" gives Zm9vYmE= and "foobar" gives Zm9vYmFy.
  write_text(dir / "picture.JPG", "foob");
  write_text(dir / "photo.jpeg", "\xFF\xD8\xFF");
  write_text(dir / "shot.png", "fooba");
  write_text(dir / "scan.Bmp", "foobar");
  write_text(dir / "anim.gif", "GIF89a");
  write_text(dir / "noextension", "foob");
  // A directory with an accepted extension passes a check of the name and of existence, yet has no
  // bytes to read.
  std::filesystem::create_directory(dir / "folder.jpg");
  const auto at = [&](const char* name) { return (dir / name).string(); };

  struct Case {
    const char* name;
    std::string mode;
    std::string path;
    std::string kind;
    std::string url;  // "default" for the built-in picture
  };
  const Case cases[] = {
      {"solid color ignores the path", "SolidColor", at("picture.JPG"), "solid", ""},
      {"default image", "DefaultImage", at("picture.JPG"), "image", "default"},
      {"custom jpg, upper-case extension", "CustomImage", at("picture.JPG"), "image",
       "data:image/jpeg;base64,Zm9vYg=="},
      {"custom jpeg", "CustomImage", at("photo.jpeg"), "image", "data:image/jpeg;base64,/9j/"},
      {"custom png", "CustomImage", at("shot.png"), "image", "data:image/png;base64,Zm9vYmE="},
      {"custom bmp", "CustomImage", at("scan.Bmp"), "image", "data:image/bmp;base64,Zm9vYmFy"},
      {"spaces and quotes around the path", "CustomImage", "  \"" + at("shot.png") + "\"\t", "image",
       "data:image/png;base64,Zm9vYmE="},
      {"gif", "CustomImage", at("anim.gif"), "image", "default"},
      {"no extension", "CustomImage", at("noextension"), "image", "default"},
      {"missing file", "CustomImage", at("gone.jpg"), "image", "default"},
      {"a folder", "CustomImage", at("folder.jpg"), "image", "default"},
      {"empty path", "CustomImage", "", "image", "default"},
      {"unknown mode", "Wallpaper", at("picture.JPG"), "image", "default"},
  };
  const auto builtin = default_url();
  for (const auto& c : cases) {
    const auto value = background(c.mode, c.path);
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    // Comparing the whole key list catches an extra member as well as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "url"})) << c.name;
    EXPECT_EQ(value["kind"], c.kind) << c.name;
    EXPECT_EQ(value["url"], c.url == "default" ? builtin : c.url) << c.name;
  }
  EXPECT_EQ(background("SolidColor", "").dump(), R"({"kind":"solid","url":""})");
}

TEST_F(HomeBackgroundTest, PushedOnceAndAgainWhenTheFileChanges) {
  const auto path = dir_ / "picture.jpg";
  write_text(path, "foob");
  state_.settings().home_background_mode = "CustomImage";
  state_.settings().home_background_image_path = path.string();

  push_home_background(state_);
  push_home_background(state_);
  push_ui_state(state_);
  // Three calls, one script: neither the repeated push nor push_ui_state sends an unchanged
  // background again. ASSERT is needed because the next check indexes the first script.
  ASSERT_EQ(main_->count(kSetHomeBackgroundPrefix), 1u);
  EXPECT_EQ(main_->scripts_with(kSetHomeBackgroundPrefix)[0],
            R"(window.__QUILLBOX_SET_HOME_BACKGROUND__({"kind":"image","url":"data:image/jpeg;base64,Zm9vYg=="});)");

  // A new size.
  write_text(path, "fooba");
  push_home_background(state_);
  ASSERT_EQ(main_->count(kSetHomeBackgroundPrefix), 2u);
  EXPECT_EQ(main_->last_argument(kSetHomeBackgroundPrefix)["url"], "data:image/jpeg;base64,Zm9vYmE=");

  // The same size, a new modification time.
  const auto written = std::filesystem::last_write_time(path);
  // "barfo" has five bytes like "fooba", so the size alone cannot reveal this change.
  write_text(path, "barfo");
  // The time is moved by hand because two quick writes could end up with the same timestamp.
  std::filesystem::last_write_time(path, written + std::chrono::seconds(5));
  push_home_background(state_);
  ASSERT_EQ(main_->count(kSetHomeBackgroundPrefix), 3u);
  EXPECT_EQ(main_->last_argument(kSetHomeBackgroundPrefix)["url"], "data:image/jpeg;base64," + base64_encode("barfo"));

  // Removing the file falls back to the built-in picture.
  std::filesystem::remove(path);
  push_home_background(state_);
  ASSERT_EQ(main_->count(kSetHomeBackgroundPrefix), 4u);
  EXPECT_EQ(main_->last_argument(kSetHomeBackgroundPrefix)["url"], default_url());

  // A changed setting is noticed too, and switching back reuses the text.
  state_.settings().home_background_mode = "SolidColor";
  push_home_background(state_);
  EXPECT_EQ(main_->last_argument(kSetHomeBackgroundPrefix)["kind"], "solid");
  state_.settings().home_background_mode = "CustomImage";
  push_home_background(state_);
  push_home_background(state_);
  // Four pushes so far, one for the solid color and one for the switch back make six; the repeated
  // last call adds none. The file is gone by now, so the switch back means the built-in picture
  // again.
  EXPECT_EQ(main_->count(kSetHomeBackgroundPrefix), 6u);
}

}  // namespace
}  // namespace quillbox
