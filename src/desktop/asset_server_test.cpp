#include "desktop/asset_server.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace stintra::desktop {
namespace {

// A front-end build as the static adapter writes it.
class AssetCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    Write("index.html", "<!doctype html><html><head><title>x</title></head><body></body></html>");
    Write("_app/immutable/entry/start.B2x.js", "export {}");
    Write("_app/immutable/assets/app.C3y.css", "body{}");
    Write("_app/version.json", R"({"version":"1"})");
    Write("favicon.png", "\x89PNG");
  }

  void Write(const QString& path, const QByteArray& body) {
    const auto full = dir_.filePath(path);
    QDir().mkpath(QFileInfo(full).path());
    QFile file(full);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(body);
  }

  QTemporaryDir dir_;
  AssetCatalog catalog_{dir_.path(), QStringLiteral("default-src 'self'")};
};

TEST_F(AssetCatalogTest, ServesFilesWithTypeAndCachingAndRoutesToIndex) {
  struct Case {
    const char* path;
    const char* servedAs;  // what the body starts with; empty: not found
    const char* mime;
    const char* cache;
  };
  const Case cases[] = {
      {"/", "<!doctype html>", "text/html", "no-cache"},
      {"/o/team/live", "<!doctype html>", "text/html", "no-cache"},
      {"/g/replay/123", "<!doctype html>", "text/html", "no-cache"},
      {"/_app/immutable/entry/start.B2x.js", "export", "application/javascript",
       "public, max-age=31536000, immutable"},
      {"/_app/immutable/assets/app.C3y.css", "body", "text/css",
       "public, max-age=31536000, immutable"},
      {"/_app/version.json", "{", "application/json", "no-cache"},
      {"/favicon.png", "\x89PNG", "image/png", "no-cache"},
      {"/_app/immutable/entry/gone.js", "", "", ""},
      {"/../index.html", "", "", ""},
      {"/_app/../../etc/passwd", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto asset = catalog_.Resolve(QString::fromUtf8(c.path));
    if (std::string(c.servedAs).empty()) {
      EXPECT_FALSE(asset.found);
      continue;
    }
    ASSERT_TRUE(asset.found);
    EXPECT_TRUE(asset.body.startsWith(c.servedAs));
    EXPECT_EQ(asset.mimeType, c.mime);
    EXPECT_EQ(asset.cacheControl, c.cache);
  }
}

TEST_F(AssetCatalogTest, PagesCarryTheContentSecurityPolicy) {
  const auto page = catalog_.Resolve(QStringLiteral("/settings"));
  EXPECT_TRUE(page.body.contains(
      "<head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">"
      "<title>"))
      << page.body.toStdString();
  const auto policy = ContentSecurityPolicy({QStringLiteral("http://localhost:8070")});
  EXPECT_TRUE(policy.contains(QStringLiteral("connect-src 'self' http://localhost:8070;")));
  EXPECT_TRUE(policy.contains(QStringLiteral("object-src 'none'")));
  // Images from the app and the cloud only; scripts never inline by default.
  EXPECT_TRUE(policy.contains(QStringLiteral("img-src 'self' data: blob: http://localhost:8070;")));
  EXPECT_TRUE(policy.contains(QStringLiteral("script-src 'self';")));
}

// Only the inline scripts the page ships with run: each is named by its hash, and nothing
// allows inline script in general.
TEST_F(AssetCatalogTest, APagesOwnInlineScriptsAreAllowedByTheirHashes) {
  Write("index.html",
        "<!doctype html><html><head><script src=\"/_app/x.js\"></script></head><body>"
        "<script>\n\t{ start(); }\n</script><script type=\"module\">go()</script></body></html>");
  const AssetCatalog catalog(dir_.path(), ContentSecurityPolicy({QStringLiteral("https://api")}));
  const auto page = catalog.Resolve(QStringLiteral("/"));
  ASSERT_TRUE(page.found);
  // The whole directive: the two inline scripts, and nothing that allows others.
  const QByteArray expected =
      "script-src 'self' 'sha256-" +
      QCryptographicHash::hash("\n\t{ start(); }\n", QCryptographicHash::Sha256).toBase64() +
      "' 'sha256-" + QCryptographicHash::hash("go()", QCryptographicHash::Sha256).toBase64() + "';";
  EXPECT_TRUE(page.body.contains(expected)) << page.body.toStdString();
  EXPECT_EQ(page.body.count("'sha256-"), 2);
}

TEST(AppUrlTest, OnlyTheAppsOwnOriginIsTheApp) {
  EXPECT_EQ(AppUrl("/settings").toString(), QStringLiteral("stintra-app://app/settings"));
  EXPECT_TRUE(IsAppUrl(AppUrl("/")));
  EXPECT_FALSE(IsAppUrl(QUrl(QStringLiteral("https://app/"))));
  EXPECT_FALSE(IsAppUrl(QUrl(QStringLiteral("stintra-app://evil/"))));
}

}  // namespace
}  // namespace stintra::desktop
