#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <string_view>

namespace stintra::desktop {

// The app's pages load from stintra-app://app/...: a scheme of their own gives them a stable
// origin (their storage survives restarts) that no web site can share.
inline constexpr std::string_view kAppScheme = "stintra-app";
inline constexpr std::string_view kAppHost = "app";

// The app's URL for `path` ("/" is the start page).
QUrl AppUrl(std::string_view path = "/");
// True for URLs of the app's own pages.
bool IsAppUrl(const QUrl& url);

// Declares the app's scheme to the web engine; must run before the QApplication exists.
void RegisterAppScheme();

// The policy of the app's pages: their own files and inline styles, images and network calls
// only from the app and the cloud's origins. Scripts are the app's own files; the inline ones
// a page ships with (the front-end's start-up script) are added by their hashes as it is served.
QString ContentSecurityPolicy(const QStringList& connectOrigins);

// One embedded file as the web view receives it.
struct Asset {
  bool found = false;
  QByteArray body;
  QByteArray mimeType;
  // How long the page may keep it: for ever for the hashed files under /_app/immutable/, never
  // without asking again for everything else (an update replaces them).
  QByteArray cacheControl;
};

// The embedded front-end: files under a resource folder, served by URL path. A path that names
// no file and has no extension is one of the app's routes and gets index.html (the app routes
// itself); HTML gets the content security policy as a meta element.
class AssetCatalog {
 public:
  AssetCatalog(QString resourceRoot, QString contentSecurityPolicy)
      : root_(std::move(resourceRoot)), policy_(std::move(contentSecurityPolicy)) {}

  Asset Resolve(const QString& urlPath) const;

 private:
  Asset Load(const QString& relativePath) const;

  QString root_;
  QString policy_;
};

// Answers the web view's requests for the app's scheme from an AssetCatalog.
// Runs on the GUI thread, where the web engine calls it.
class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  AppSchemeHandler(AssetCatalog catalog, QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), catalog_(std::move(catalog)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  AssetCatalog catalog_;
};

}  // namespace stintra::desktop
