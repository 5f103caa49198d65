// The edge resizer on a real window of the offscreen platform: which events it takes from the
// page, which cursor it shows, and which edges it hands to the window system.

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QWindow>
#include <optional>
#include <vector>

#include "desktop/window_edges.h"

namespace stintra::desktop {
namespace {

// Stands in for the page: counts the presses that reach it.
class PageWindow final : public QWindow {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* /*event*/) override { ++presses; }
};

class EdgeResizerTest : public ::testing::Test {
 protected:
  EdgeResizerTest() {
    window_.resize(1000, 700);
    window_.show();
  }

  void Send(QEvent::Type type, QPoint point, Qt::MouseButton button = Qt::NoButton,
            Qt::MouseButtons held = Qt::NoButton) {
    if (type == QEvent::Leave) {
      QEvent leave(QEvent::Leave);
      QCoreApplication::sendEvent(&window_, &leave);
      return;
    }
    QMouseEvent event(type, QPointF(point), QPointF(point), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(&window_, &event);
  }

  // The override cursor's shape; nothing when the page's own cursor shows.
  static std::optional<Qt::CursorShape> Override() {
    const QCursor* cursor = QGuiApplication::overrideCursor();
    if (!cursor) return std::nullopt;
    return cursor->shape();
  }

  PageWindow window_;
  std::vector<Qt::Edges> resized_;
  bool systemResizes_ = true;
  EdgeResizer resizer_{window_, nullptr, [this](QWindow& /*window*/, Qt::Edges edges) {
                         resized_.push_back(edges);
                         return systemResizes_;
                       }};
};

TEST_F(EdgeResizerTest, EdgesShowTheirCursorAndAPressThereResizesInsteadOfReachingThePage) {
  struct Step {
    const char* what;
    QEvent::Type type;
    QPoint point;
    Qt::MouseButton button;
    Qt::MouseButtons held;
    std::optional<Qt::CursorShape> cursor;  // after the step
    int pagePresses;                        // so far
    std::vector<Qt::Edges> resized;         // so far
  };
  using E = QEvent;
  const Qt::Edges corner = Qt::BottomEdge | Qt::RightEdge;
  const Step steps[] = {
      {"over the page", E::MouseMove, {500, 350}, Qt::NoButton, {}, std::nullopt, 0, {}},
      {"onto the left edge", E::MouseMove, {2, 350}, Qt::NoButton, {}, Qt::SizeHorCursor, 0, {}},
      {"into its corner", E::MouseMove, {2, 2}, Qt::NoButton, {}, Qt::SizeFDiagCursor, 0, {}},
      {"back over the page", E::MouseMove, {500, 350}, Qt::NoButton, {}, std::nullopt, 0, {}},
      {"a press on the page",
       E::MouseButtonPress,
       {500, 350},
       Qt::LeftButton,
       Qt::LeftButton,
       std::nullopt,
       1,
       {}},
      {"a drag from the page over an edge",
       E::MouseMove,
       {999, 350},
       Qt::NoButton,
       Qt::LeftButton,
       std::nullopt,
       1,
       {}},
      {"onto the bottom right corner",
       E::MouseMove,
       {998, 698},
       Qt::NoButton,
       {},
       Qt::SizeFDiagCursor,
       1,
       {}},
      {"a press there",
       E::MouseButtonPress,
       {998, 698},
       Qt::LeftButton,
       Qt::LeftButton,
       Qt::SizeFDiagCursor,
       1,
       {corner}},
      {"a right press there",
       E::MouseButtonPress,
       {998, 698},
       Qt::RightButton,
       Qt::RightButton,
       Qt::SizeFDiagCursor,
       2,
       {corner}},
      {"out of the window", E::Leave, {}, Qt::NoButton, {}, std::nullopt, 2, {corner}},
  };
  for (const Step& s : steps) {
    Send(s.type, s.point, s.button, s.held);
    EXPECT_EQ(Override(), s.cursor) << s.what;
    EXPECT_EQ(window_.presses, s.pagePresses) << s.what;
    EXPECT_EQ(resized_, s.resized) << s.what;
  }
}

TEST_F(EdgeResizerTest, AMaximisedWindowKeepsItsEdgesForThePage) {
  window_.setWindowStates(Qt::WindowMaximized);
  Send(QEvent::MouseMove, {0, 350});
  EXPECT_EQ(Override(), std::nullopt);
  Send(QEvent::MouseButtonPress, {0, 350}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(window_.presses, 1);
  EXPECT_TRUE(resized_.empty());
}

TEST_F(EdgeResizerTest, WithoutASystemResizeThePressGoesToThePage) {
  systemResizes_ = false;
  Send(QEvent::MouseButtonPress, {0, 350}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(resized_, std::vector<Qt::Edges>{Qt::LeftEdge});
  EXPECT_EQ(window_.presses, 1);
}

TEST_F(EdgeResizerTest, ItsCursorGoesWithIt) {
  Send(QEvent::MouseMove, {0, 350});
  ASSERT_EQ(Override(), Qt::SizeHorCursor);
  window_.setWindowStates(Qt::WindowMaximized);  // a maximised window has no edges to show
  EXPECT_EQ(Override(), std::nullopt);
}

}  // namespace
}  // namespace stintra::desktop

int main(int argc, char** argv) {
  // Windows without a display: these tests need a GUI application, not a screen.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
