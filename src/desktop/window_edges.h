#pragma once

// Resizing the frameless main window by its edges. The page covers the whole window, so the
// window watches the pointer before the page does: near an edge it shows the resize cursor, and a
// press there hands the resize to the window system, which then drags the edge as it would for a
// framed window.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <Qt>
#include <functional>

class QWindow;

namespace stintra::desktop {

// How far in from an edge a press still grabs it: thin, so the page's scroll bars stay usable.
inline constexpr int kResizeMargin = 5;
// How far along an edge from a corner a press grabs the corner.
inline constexpr int kResizeCorner = 16;

// The edges that a press at `point` (window coordinates) moves in a window of `size`; none
// inside the window or outside it.
Qt::Edges ResizeEdgesAt(QPoint point, QSize size, int margin = kResizeMargin,
                        int corner = kResizeCorner);

// The pointer shape that shows which edges a press would move; the arrow for none.
Qt::CursorShape ResizeCursor(Qt::Edges edges);

// Watches one window's pointer events (install it on the window's QWindow). A maximised, full
// screen or minimised window does not resize. The resize cursor is an application override,
// since the page sets its own cursor on every move. GUI thread.
class EdgeResizer final : public QObject {
  Q_OBJECT

 public:
  // Hands a resize to the window system; false when it cannot (the press then goes to the page).
  using StartResize = std::function<bool(QWindow&, Qt::Edges)>;

  explicit EdgeResizer(QWindow& window, QObject* parent = nullptr,
                       StartResize startResize = SystemResize);
  ~EdgeResizer() override;

  EdgeResizer(const EdgeResizer&) = delete;
  EdgeResizer& operator=(const EdgeResizer&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static bool SystemResize(QWindow& window, Qt::Edges edges);
  Qt::Edges EdgesAt(QPointF point) const;
  void ShowCursorFor(Qt::Edges edges);

  QPointer<QWindow> window_;
  StartResize startResize_;
  Qt::Edges shown_;  // whose cursor the override shows; none when there is no override
};

}  // namespace stintra::desktop
