#include "desktop/window_edges.h"

#include <gtest/gtest.h>

namespace stintra::desktop {
namespace {

TEST(WindowEdgesTest, APressNearAnEdgeOrCornerMovesItWithTheMatchingCursor) {
  const QSize size(1000, 700);  // margin 5, corners 16 along each edge
  struct Case {
    QPoint point;
    Qt::Edges edges;
    Qt::CursorShape cursor;
  };
  const Case cases[] = {
      {{500, 350}, {}, Qt::ArrowCursor},  // the page
      {{5, 350}, {}, Qt::ArrowCursor},    // just inside the margin
      {{500, 5}, {}, Qt::ArrowCursor},
      {{0, 350}, Qt::LeftEdge, Qt::SizeHorCursor},
      {{4, 350}, Qt::LeftEdge, Qt::SizeHorCursor},
      {{999, 350}, Qt::RightEdge, Qt::SizeHorCursor},
      {{995, 350}, Qt::RightEdge, Qt::SizeHorCursor},
      {{994, 350}, {}, Qt::ArrowCursor},
      {{500, 0}, Qt::TopEdge, Qt::SizeVerCursor},
      {{500, 699}, Qt::BottomEdge, Qt::SizeVerCursor},
      {{0, 0}, Qt::TopEdge | Qt::LeftEdge, Qt::SizeFDiagCursor},
      {{999, 699}, Qt::BottomEdge | Qt::RightEdge, Qt::SizeFDiagCursor},
      {{999, 0}, Qt::TopEdge | Qt::RightEdge, Qt::SizeBDiagCursor},
      {{0, 699}, Qt::BottomEdge | Qt::LeftEdge, Qt::SizeBDiagCursor},
      // Along an edge, near a corner, the corner is taken; a little further, the edge alone.
      {{2, 15}, Qt::TopEdge | Qt::LeftEdge, Qt::SizeFDiagCursor},
      {{2, 16}, Qt::LeftEdge, Qt::SizeHorCursor},
      {{984, 2}, Qt::TopEdge | Qt::RightEdge, Qt::SizeBDiagCursor},
      {{983, 2}, Qt::TopEdge, Qt::SizeVerCursor},
      {{997, 690}, Qt::BottomEdge | Qt::RightEdge, Qt::SizeFDiagCursor},
      {{10, 697}, Qt::BottomEdge | Qt::LeftEdge, Qt::SizeBDiagCursor},
      // Outside the window nothing is grabbed.
      {{-1, 350}, {}, Qt::ArrowCursor},
      {{1000, 350}, {}, Qt::ArrowCursor},
      {{500, 700}, {}, Qt::ArrowCursor},
  };
  for (const Case& c : cases) {
    const Qt::Edges edges = ResizeEdgesAt(c.point, size);
    EXPECT_EQ(edges, c.edges) << c.point.x() << "," << c.point.y();
    EXPECT_EQ(ResizeCursor(edges), c.cursor) << c.point.x() << "," << c.point.y();
  }
}

}  // namespace
}  // namespace stintra::desktop
