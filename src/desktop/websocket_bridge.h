#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>
#include <string_view>

#include "base/error.h"
#include "desktop/bridge.h"
#include "desktop/event_hub.h"

namespace stintra::desktop {

// A loopback address to listen on, as given by --bridge-ws HOST:PORT.
struct ListenAddress {
  std::string host;
  quint16 port = 0;
};

// Parses "HOST:PORT"; the host must be a loopback address or "localhost".
base::Result<ListenAddress> ParseLoopbackAddress(std::string_view text);

// The registry and the events over a loopback WebSocket, for a page in a plain browser. Every
// connection must carry the random token as its `token` query parameter; one without it is
// closed before any message is read. Calls run on `pool`; answers go back on the GUI thread.
// Each connection is a follower of `hub`: it gets every event until it says which it follows.
// Lives on the GUI thread; `bridge`, `hub` and `pool` outlive it.
class WebSocketBridge final : public QObject {
  Q_OBJECT

 public:
  WebSocketBridge(const Bridge& bridge, EventHub& hub, QThreadPool& pool,
                  QObject* parent = nullptr);
  ~WebSocketBridge() override;

  // Starts listening with a fresh token; port 0 picks a free one.
  base::Status Listen(const ListenAddress& address);
  // Closes the listener and every connection.
  void Close();

  quint16 Port() const { return server_.serverPort(); }
  const QString& Token() const { return token_; }
  // ws://HOST:PORT/?token=TOKEN
  QString Url() const;

  // Sends an event to every connected page that follows it.
  void Broadcast(const QString& name, const QString& payloadJson);

 private:
  void Accept();
  void Receive(QWebSocket* socket, const QString& text);
  void Drop(QWebSocket* socket);

  const Bridge& bridge_;
  EventHub& hub_;
  QThreadPool& pool_;
  QWebSocketServer server_;
  QString host_;
  QString token_;
  QHash<QWebSocket*, EventHub::FollowerId> clients_;
};

// A random token of 32 hexadecimal digits from the system's secure generator.
QString NewToken();

// Compares without an early exit, so the time taken says nothing about the token.
bool SameToken(const QString& given, const QString& expected);

}  // namespace stintra::desktop
