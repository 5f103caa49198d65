#include "desktop/tray_icon.h"

#include <QPainter>
#include <QPixmap>

#include "base/log.h"

namespace stintra::desktop {

namespace {

void LogFailure(const char* context, const base::Status& status) {
  if (!status) base::log::Printf("{}: {}", context, status.error());
}

}  // namespace

QIcon AppIcon() {
  constexpr int kSize = 64;
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x2a, 0x62, 0xd9));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(2, 2, kSize - 4, kSize - 4), 12, 12);
  painter.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap));
  // A chequered-flag stroke: a diagonal line with a short cross-bar.
  painter.drawLine(QPointF(18, 46), QPointF(46, 18));
  painter.drawLine(QPointF(30, 18), QPointF(46, 18));
  painter.end();
  return QIcon(pixmap);
}

TrayIcon::TrayIcon(TrayController controller, QThreadPool& pool, QObject* parent)
    : QObject(parent), controller_(std::move(controller)), pool_(pool) {
  AddAction(
      QStringLiteral("Show Window"), [this] { return controller_.ShowWindow(); },
      "tray show window", false);
  AddAction(
      QStringLiteral("Pause Telemetry"), [this] { return controller_.PauseTelemetry(); },
      "tray pause telemetry", true);
  AddAction(
      QStringLiteral("Resume Telemetry"), [this] { return controller_.ResumeTelemetry(); },
      "tray resume telemetry", true);
  menu_.addSeparator();
  AddAction(
      QStringLiteral("Quit"), [this] { return controller_.QuitApp(); }, "tray quit", false);

  icon_.setIcon(AppIcon());
  icon_.setToolTip(QStringLiteral("Stintra"));
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) LogFailure("tray show window", controller_.ShowWindow());
  });
  icon_.show();
}

void TrayIcon::AddAction(const QString& text, std::function<base::Status()> action,
                         const char* logContext, bool background) {
  auto* item = menu_.addAction(text);
  connect(item, &QAction::triggered, this,
          [this, action = std::move(action), logContext, background] {
            if (!background) {
              LogFailure(logContext, action());
              return;
            }
            pool_.start([action, logContext] { LogFailure(logContext, action()); });
          });
}

}  // namespace stintra::desktop
