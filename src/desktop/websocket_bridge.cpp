#include "desktop/websocket_bridge.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>
#include <charconv>
#include <optional>

#include "base/log.h"

namespace stintra::desktop {

using base::Fail;

base::Result<ListenAddress> ParseLoopbackAddress(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail(fmt::format("bridge address {:?} must be HOST:PORT", text));
  }
  ListenAddress address;
  address.host = std::string(text.substr(0, colon));
  if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  const auto portText = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return Fail(fmt::format("bridge address {:?}: the port must be a number up to 65535", text));
  }
  address.port = static_cast<quint16>(port);
  if (address.host != "localhost" &&
      !QHostAddress(QString::fromStdString(address.host)).isLoopback()) {
    return Fail(fmt::format("bridge address {:?}: only a loopback address may listen", text));
  }
  return address;
}

QString NewToken() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  QString token;
  for (const auto word : words)
    token += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
  return token;
}

bool SameToken(const QString& given, const QString& expected) {
  if (given.size() != expected.size() || expected.isEmpty()) return false;
  char16_t difference = 0;
  for (qsizetype i = 0; i < given.size(); ++i) {
    difference |= given[i].unicode() ^ expected[i].unicode();
  }
  return difference == 0;
}

WebSocketBridge::WebSocketBridge(const Bridge& bridge, EventHub& hub, QThreadPool& pool,
                                 QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      hub_(hub),
      pool_(pool),
      server_(QStringLiteral("stintra-desktop"), QWebSocketServer::NonSecureMode) {
  connect(&server_, &QWebSocketServer::newConnection, this, &WebSocketBridge::Accept);
}

WebSocketBridge::~WebSocketBridge() {
  Close();
}

base::Status WebSocketBridge::Listen(const ListenAddress& address) {
  const QHostAddress host = address.host == "localhost"
                                ? QHostAddress(QHostAddress::LocalHost)
                                : QHostAddress(QString::fromStdString(address.host));
  token_ = NewToken();
  if (!server_.listen(host, address.port)) {
    return Fail(fmt::format("listen on {}:{}: {}", address.host, address.port,
                            server_.errorString().toStdString()));
  }
  host_ = host.protocol() == QAbstractSocket::IPv6Protocol
              ? QStringLiteral("[%1]").arg(host.toString())
              : host.toString();
  return {};
}

void WebSocketBridge::Close() {
  server_.close();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    hub_.RemoveFollower(it.value());
    it.key()->disconnect(this);
    it.key()->close(QWebSocketProtocol::CloseCodeGoingAway);
    it.key()->deleteLater();
  }
  clients_.clear();
}

QString WebSocketBridge::Url() const {
  return QStringLiteral("ws://%1:%2/?token=%3").arg(host_).arg(Port()).arg(token_);
}

void WebSocketBridge::Accept() {
  while (auto* socket = server_.nextPendingConnection()) {
    const QUrlQuery query(socket->requestUrl());
    if (!SameToken(query.queryItemValue(QStringLiteral("token")), token_)) {
      base::log::Printf("bridge: refused a connection without the right token");
      socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                    QStringLiteral("missing or wrong token"));
      socket->deleteLater();
      continue;
    }
    socket->setParent(this);
    socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    clients_.insert(socket, hub_.AddFollower());
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString& text) { Receive(socket, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { Drop(socket); });
  }
}

void WebSocketBridge::Drop(QWebSocket* socket) {
  if (const auto it = clients_.find(socket); it != clients_.end()) {
    hub_.RemoveFollower(it.value());
    clients_.erase(it);
  }
  socket->deleteLater();
}

void WebSocketBridge::Receive(QWebSocket* socket, const QString& text) {
  auto message = ReadCallMessage(text.toStdString());
  if (message.follow) {
    if (const auto it = clients_.find(socket); it != clients_.end()) {
      hub_.Follow(it.value(), std::move(message.follow));
    }
    return;
  }
  if (message.problem) {
    if (auto answer = bridge_.Answer(message)) {
      socket->sendTextMessage(QString::fromStdString(*answer));
    }
    return;
  }
  QtConcurrent::run(&pool_, [&bridge = bridge_, message = std::move(message)] {
    return bridge.Answer(message);
  }).then(socket, [socket](const std::optional<std::string>& answer) {
    if (answer) socket->sendTextMessage(QString::fromStdString(*answer));
  });
}

void WebSocketBridge::Broadcast(const QString& name, const QString& payloadJson) {
  const auto eventName = name.toStdString();
  std::optional<QString> text;
  for (auto it = clients_.cbegin(); it != clients_.cend(); ++it) {
    if (!hub_.Follows(it.value(), eventName)) continue;
    if (!text) {
      text = QString::fromStdString(EventMessage(eventName, payloadJson.toStdString()));
    }
    it.key()->sendTextMessage(*text);
  }
}

}  // namespace stintra::desktop
