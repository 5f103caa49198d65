#include "desktop/window_placement.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <vector>

namespace stintra::desktop {

void PrintTo(const WindowPlacement& placement, std::ostream* out) {
  const QRect& g = placement.geometry;
  *out << g.x() << "," << g.y() << " " << g.width() << "x" << g.height()
       << (placement.maximized ? " maximised" : "");
}

namespace {

// Available areas: a desktop monitor above its task bar, a second one to its right, a laptop.
const QRect kDesk(0, 0, 1920, 1040);
const QRect kRight(1920, 0, 2560, 1400);
const QRect kLaptop(0, 0, 1366, 728);

WindowPlacement At(int x, int y, int width, int height, bool maximized = false) {
  return {.geometry = QRect(x, y, width, height), .maximized = maximized};
}

TEST(WindowPlacementTest, PlacesTheWindowOnTheScreensThereAre) {
  struct Case {
    const char* name;
    std::vector<QRect> screens;
    std::optional<WindowPlacement> remembered;
    WindowPlacement expected;
  };
  const Case cases[] = {
      {"first run, large screen: the design size, centred",
       {kDesk, kRight},
       std::nullopt,
       At(320, 120, 1280, 800)},
      {"first run, small screen: 90 % of it, centred",
       {kLaptop},
       std::nullopt,
       At(68, 36, 1229, 655)},
      {"first run on a primary screen that is not at the origin",
       {QRect(100, 50, 1600, 900)},
       std::nullopt,
       At(260, 100, 1280, 800)},
      {"kept where it was", {kDesk, kRight}, At(2100, 200, 1500, 900), At(2100, 200, 1500, 900)},
      {"kept maximised",
       {kDesk, kRight},
       At(2100, 200, 1500, 900, true),
       At(2100, 200, 1500, 900, true)},
      {"its monitor unplugged: first run",
       {kDesk},
       At(2100, 200, 1500, 900),
       At(320, 120, 1280, 800)},
      {"its monitor unplugged while maximised: first run, maximised",
       {kDesk},
       At(2100, 200, 1500, 900, true),
       At(320, 120, 1280, 800, true)},
      {"larger than its screen: clamped to it",
       {kDesk, kRight},
       At(1700, -100, 3000, 1600),
       At(1920, 0, 2560, 1400)},
      {"moved to a smaller screen: clamped to it",
       {kLaptop},
       At(10, 10, 1280, 800),
       At(10, 0, 1280, 728)},
      {"hanging over an edge: moved onto the screen",
       {kDesk, kRight},
       At(1500, 100, 800, 600),
       At(1120, 100, 800, 600)},
      {"above the screen's top: title bar brought back",
       {kDesk},
       At(300, -200, 1000, 700),
       At(300, 0, 1000, 700)},
      {"smaller than the page allows: grown to the minimum",
       {kDesk},
       At(100, 100, 400, 300),
       At(100, 100, 800, 540)},
      {"an empty rectangle: first run", {kDesk}, At(0, 0, 0, 0), At(320, 120, 1280, 800)},
      {"no screens: as remembered", {}, At(2100, 200, 1500, 900), At(2100, 200, 1500, 900)},
      {"no screens, first run: the design size", {}, std::nullopt, At(0, 0, 1280, 800)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceWindow(c.screens, c.remembered), c.expected) << c.name;
  }
}

class WindowPlacementFileTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream(path_) << text;
  }

  QTemporaryDir dir_;
  const std::string path_ =
      dir_.filePath(QStringLiteral("Stintra/window-placement.json")).toStdString();
};

TEST_F(WindowPlacementFileTest, WhatIsWrittenIsReadBack) {
  EXPECT_EQ(ReadWindowPlacement(path_), std::nullopt);  // no file yet: no place
  for (const auto& placement : {At(-1200, 40, 1000, 700), At(1920, 0, 2560, 1400, true)}) {
    ASSERT_TRUE(WriteWindowPlacement(path_, placement));  // creates the folder
    EXPECT_EQ(ReadWindowPlacement(path_), placement);
  }
  const auto permissions = std::filesystem::status(path_).permissions();
  EXPECT_EQ(permissions & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(WindowPlacementFileTest, AFileThatHoldsNoPlaceIsAnError) {
  const char* texts[] = {
      "",
      "{not json",
      "[1, 2]",
      R"({"x": 1, "y": 2, "width": 800, "height": 600})",
      R"({"x": 1, "y": 2, "width": 0, "height": 600, "maximized": false})",
      R"({"x": 1, "y": 2, "width": 800, "height": -6, "maximized": false})",
      R"({"x": 1.5, "y": 2, "width": 800, "height": 600, "maximized": false})",
      R"({"x": 1, "y": 2, "width": 800, "height": 600, "maximized": "no"})",
  };
  for (const char* text : texts) {
    Write(text);
    const auto read = ReadWindowPlacement(path_);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().Message().starts_with("read window placement: ")) << text;
  }
}

}  // namespace
}  // namespace stintra::desktop
