// The single-instance channel: a second start of the app hands its invite link (or nothing) to
// the copy that is already running, which fills its sign-up page and comes to the front.
//
// One local socket per operating-system user, named from a hash of the user name. The socket
// lives in a folder only the user can enter ($XDG_RUNTIME_DIR when it is set and ours, else a
// 0700 folder of our own under the temporary folder), never as a guessable name in a shared
// folder. Both ends check the other's user id on the connection before anything is written or
// read, so another local user can neither claim the name nor feed us links.
//
// send_to_running blocks for at most twice its time-out. InstanceServer lives on the GUI thread
// and emits message() there. The links that pass through are never logged.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace maroven {

inline constexpr int MAX_MESSAGE = 1024;  // bytes, the newline not counted
inline constexpr int SEND_TIMEOUT_MS = 1000;

// "maroven-desktop-" + the first 12 hex digits of SHA-256(user name in UTF-8), "user" for an
// empty name.
QString server_name_for(const QString& user_name);
// The name for the user running this process.
QString server_name();

// Where the socket of a name lives: the name itself when it holds a "/", else the private run
// folder joined with the name. Empty when no private folder can be had (then there is no
// channel).
QString socket_path(const QString& name);

// Sends one message (cut to MAX_MESSAGE bytes of UTF-8, then a newline) to a running copy that
// runs as the same user. True only when the whole message was written.
bool send_to_running(const QString& message, const QString& name = server_name(),
                     int timeout_ms = SEND_TIMEOUT_MS);

class InstanceServer : public QObject {
  Q_OBJECT
 public:
  explicit InstanceServer(QString name = server_name(), QObject* parent = nullptr);
  ~InstanceServer() override;

  // Removes a stale socket left by a copy that ended abnormally and listens, reachable only by
  // this user. False when listening could not start.
  bool listen();

 signals:
  // One complete message, decoded as UTF-8 (invalid bytes replaced) and trimmed.
  void message(const QString& text);

 private:
  void on_new_connection();
  void on_ready_read(QLocalSocket* socket);

  QString name_;
  QLocalServer* server_;
  QHash<QLocalSocket*, QByteArray> buffers_;
};

}  // namespace maroven
