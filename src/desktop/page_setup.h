#pragma once

#include <QString>
#include <QStringList>

#include "runtime/buildconfig/buildconfig.h"

namespace stintra::desktop {

// The four base URLs the front-end reads at start, from the build profile: the API and the web
// site as the profile gives them; the admin pages live on the web site under /admin, and the
// web app is the web site itself.
struct PageEnvironment {
  QString apiUrl;
  QString adminUrl;
  QString webUrl;
  QString appUrl;
};

PageEnvironment PageEnvironmentFrom(const buildconfig::MonitorConfig& monitor);

// The origins the app's pages may call: the cloud API and the web site.
QStringList ConnectOrigins(const PageEnvironment& environment);

// The script that runs before the page's own: QWebChannel's client and
// window.__STINTRA_ENV__ with the four URLs.
QString PageStartupScript(const PageEnvironment& environment);

}  // namespace stintra::desktop
