#include "desktop/asset_server.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace stintra::desktop {

namespace {

QString Latin1(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// The 'sha256-...' sources of the page's inline scripts, in page order: the page's own start-up
// script runs, and markup injected into the page later (cloud data shown as HTML) cannot.
QStringList InlineScriptHashes(const QByteArray& html) {
  QStringList hashes;
  for (qsizetype at = html.indexOf("<script"); at >= 0; at = html.indexOf("<script", at)) {
    const auto tagEnd = html.indexOf('>', at);
    if (tagEnd < 0) break;
    const auto close = html.indexOf("</script>", tagEnd);
    if (close < 0) break;
    if (!html.mid(at, tagEnd - at).contains(" src=")) {
      const QByteArray body = html.mid(tagEnd + 1, close - tagEnd - 1);
      hashes.append(
          QStringLiteral("'sha256-%1'")
              .arg(QString::fromLatin1(
                  QCryptographicHash::hash(body, QCryptographicHash::Sha256).toBase64())));
    }
    at = close;
  }
  return hashes;
}

// `policy` with `sources` added to its script-src directive.
QString WithScriptSources(const QString& policy, const QStringList& sources) {
  if (sources.isEmpty()) return policy;
  const QString directive = QStringLiteral("script-src ");
  const auto start = policy.indexOf(directive);
  if (start < 0) return policy;
  auto end = policy.indexOf(QLatin1Char(';'), start);
  if (end < 0) end = policy.size();
  QString out = policy;
  out.insert(end, QLatin1Char(' ') + sources.join(QLatin1Char(' ')));
  return out;
}

// The policy as a meta element right after <head>, so it rules the whole document; its
// script-src names the page's inline scripts by their hashes.
QByteArray WithPolicy(const QByteArray& html, const QString& basePolicy) {
  const QString policy = WithScriptSources(basePolicy, InlineScriptHashes(html));
  const QByteArray meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                          policy.toHtmlEscaped().toUtf8() + "\">";
  const auto head = html.indexOf("<head");
  if (head < 0) return meta + html;
  const auto close = html.indexOf('>', head);
  if (close < 0) return meta + html;
  QByteArray out = html;
  out.insert(close + 1, meta);
  return out;
}

// Refuses paths that could climb out of the resource folder.
bool SafePath(const QString& path) {
  const auto parts = path.split(QLatin1Char('/'));
  return !parts.contains(QStringLiteral("..")) && !path.contains(QLatin1Char('\\'));
}

}  // namespace

QUrl AppUrl(std::string_view path) {
  QUrl url;
  url.setScheme(Latin1(kAppScheme));
  url.setHost(Latin1(kAppHost));
  url.setPath(Latin1(path));
  return url;
}

bool IsAppUrl(const QUrl& url) {
  return url.scheme() == Latin1(kAppScheme) && url.host() == Latin1(kAppHost);
}

void RegisterAppScheme() {
  QWebEngineUrlScheme scheme(QByteArray(kAppScheme.data(), kAppScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QString ContentSecurityPolicy(const QStringList& connectOrigins) {
  const QString origins = connectOrigins.join(QLatin1Char(' '));
  return QStringLiteral(
             "default-src 'self'; script-src 'self'; "
             "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: %1; "
             "font-src 'self' data:; connect-src 'self' %1; object-src 'none'; "
             "base-uri 'self'; form-action 'none'")
      .arg(origins);
}

Asset AssetCatalog::Resolve(const QString& urlPath) const {
  QString path = urlPath.isEmpty() ? QStringLiteral("/") : urlPath;
  if (!path.startsWith(QLatin1Char('/')) || !SafePath(path)) return {};
  if (path.endsWith(QLatin1Char('/'))) path += QStringLiteral("index.html");
  if (auto asset = Load(path); asset.found) return asset;
  // A route of the single-page app: no such file, and no extension that would name one.
  if (QFileInfo(path).suffix().isEmpty()) return Load(QStringLiteral("/index.html"));
  return {};
}

Asset AssetCatalog::Load(const QString& relativePath) const {
  QFile file(root_ + relativePath);
  if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly)) return {};
  Asset asset;
  asset.found = true;
  asset.body = file.readAll();
  asset.mimeType =
      QMimeDatabase().mimeTypeForFile(relativePath, QMimeDatabase::MatchExtension).name().toUtf8();
  asset.cacheControl = relativePath.startsWith(QStringLiteral("/_app/immutable/"))
                           ? QByteArrayLiteral("public, max-age=31536000, immutable")
                           : QByteArrayLiteral("no-cache");
  if (asset.mimeType == "text/html") asset.body = WithPolicy(asset.body, policy_);
  return asset;
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET" || !IsAppUrl(job->requestUrl())) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto asset = catalog_.Resolve(job->requestUrl().path());
  if (!asset.found) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(asset.body);
  job->reply(asset.mimeType, buffer);
}

}  // namespace stintra::desktop
