#include "desktop/window_edges.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWindow>

namespace stintra::desktop {

Qt::Edges ResizeEdgesAt(QPoint point, QSize size, int margin, int corner) {
  const int x = point.x();
  const int y = point.y();
  if (x < 0 || y < 0 || x >= size.width() || y >= size.height()) return {};
  const bool left = x < margin;
  const bool right = x >= size.width() - margin;
  const bool top = y < margin;
  const bool bottom = y >= size.height() - margin;
  if (!left && !right && !top && !bottom) return {};
  // Near a corner, the edge press takes the neighbouring edge too.
  const bool nearLeft = x < corner;
  const bool nearRight = x >= size.width() - corner;
  const bool nearTop = y < corner;
  const bool nearBottom = y >= size.height() - corner;
  Qt::Edges edges;
  edges.setFlag(Qt::LeftEdge, left || ((top || bottom) && nearLeft));
  edges.setFlag(Qt::RightEdge,
                !edges.testFlag(Qt::LeftEdge) && (right || ((top || bottom) && nearRight)));
  edges.setFlag(Qt::TopEdge, top || ((left || right) && nearTop));
  edges.setFlag(Qt::BottomEdge,
                !edges.testFlag(Qt::TopEdge) && (bottom || ((left || right) && nearBottom)));
  return edges;
}

Qt::CursorShape ResizeCursor(Qt::Edges edges) {
  const bool horizontal = edges.testAnyFlags(Qt::LeftEdge | Qt::RightEdge);
  const bool vertical = edges.testAnyFlags(Qt::TopEdge | Qt::BottomEdge);
  if (horizontal && vertical) {
    const bool falling =
        edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge);
    return falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
  }
  if (horizontal) return Qt::SizeHorCursor;
  if (vertical) return Qt::SizeVerCursor;
  return Qt::ArrowCursor;
}

EdgeResizer::EdgeResizer(QWindow& window, QObject* parent, StartResize startResize)
    : QObject(parent), window_(&window), startResize_(std::move(startResize)) {
  window.installEventFilter(this);
  // A window that stops being resizable under the pointer stops showing that it is.
  connect(&window, &QWindow::windowStateChanged, this, [this] { ShowCursorFor({}); });
}

bool EdgeResizer::SystemResize(QWindow& window, Qt::Edges edges) {
  return window.startSystemResize(edges);
}

EdgeResizer::~EdgeResizer() {
  ShowCursorFor({});
}

Qt::Edges EdgeResizer::EdgesAt(QPointF point) const {
  constexpr auto kFixed = Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized;
  if (!window_ || window_->windowStates().testAnyFlags(kFixed)) return {};
  return ResizeEdgesAt(point.toPoint(), window_->size());
}

void EdgeResizer::ShowCursorFor(Qt::Edges edges) {
  if (edges == shown_) return;
  if (!edges) {
    QGuiApplication::restoreOverrideCursor();
  } else if (!shown_) {
    QGuiApplication::setOverrideCursor(ResizeCursor(edges));
  } else {
    QGuiApplication::changeOverrideCursor(ResizeCursor(edges));
  }
  shown_ = edges;
}

bool EdgeResizer::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseMove: {
      const auto& move = static_cast<const QMouseEvent&>(*event);
      // While a button is held the page owns the pointer (a drag that crosses an edge).
      if (move.buttons() == Qt::NoButton) ShowCursorFor(EdgesAt(move.position()));
      break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      const auto& press = static_cast<const QMouseEvent&>(*event);
      if (press.button() != Qt::LeftButton) break;
      const Qt::Edges edges = EdgesAt(press.position());
      if (!edges) break;
      // The window system takes the pointer from here; the page never sees this press.
      if (startResize_(*window_, edges)) return true;
      break;
    }
    case QEvent::Leave:
    case QEvent::Hide:
      ShowCursorFor({});
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace stintra::desktop
