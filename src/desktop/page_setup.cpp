#include "desktop/page_setup.h"

#include <QFile>
#include <QUrl>
#include <nlohmann/json.hpp>

namespace stintra::desktop {

namespace {

QString WithoutTrailingSlash(QString url) {
  while (url.endsWith(QLatin1Char('/')))
    url.chop(1);
  return url;
}

}  // namespace

PageEnvironment PageEnvironmentFrom(const buildconfig::MonitorConfig& monitor) {
  const auto web = WithoutTrailingSlash(QString::fromStdString(monitor.WebBaseURL));
  return PageEnvironment{
      .apiUrl = WithoutTrailingSlash(QString::fromStdString(monitor.APIBaseURL)),
      .adminUrl = web + QStringLiteral("/admin"),
      .webUrl = web,
      .appUrl = web,
  };
}

QStringList ConnectOrigins(const PageEnvironment& environment) {
  QStringList origins;
  for (const auto& url : {environment.apiUrl, environment.webUrl}) {
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty()) continue;
    const auto origin = parsed
                            .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                                      QUrl::RemoveUserInfo)
                            .toString();
    if (!origins.contains(origin)) origins.append(origin);
  }
  return origins;
}

QString PageStartupScript(const PageEnvironment& environment) {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString script;
  if (channel.open(QIODevice::ReadOnly)) script = QString::fromUtf8(channel.readAll());
  const nlohmann::json env = {
      {"PUBLIC_API_URL", environment.apiUrl.toStdString()},
      {"PUBLIC_ADMIN_URL", environment.adminUrl.toStdString()},
      {"PUBLIC_WEB_URL", environment.webUrl.toStdString()},
      {"PUBLIC_APP_URL", environment.appUrl.toStdString()},
  };
  // qwebchannel.js declares QWebChannel with var, which a module page cannot see: publish it.
  script += QStringLiteral(
                "\nwindow.QWebChannel = QWebChannel;\n"
                "window.__STINTRA_ENV__ = Object.freeze(%1);\n")
                .arg(QString::fromStdString(env.dump()));
  return script;
}

}  // namespace stintra::desktop
