/*
 * Lets a second start pass one line of text to the copy already running as the same user.
 * server_name_for and socket_path give both ends the same address, on Unix inside a private run
 * folder. send_to_running connects, checks the peer's user id, writes the line with a newline and
 * disconnects. InstanceServer listens at that path and checks each incoming peer. It keeps a
 * buffer per socket in buffers_ until the first newline, then emits message() and drops the
 * connection; a socket's presence in buffers_ means it is still waiting for its line.
 */
#include "maroven/app/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <optional>

#ifndef _WIN32
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace maroven {
namespace {

#ifndef _WIN32
// Looks up the effective user with a 4096-byte buffer; when that fails or gives no name, USER is
// used, and an empty result makes server_name_for fall back to "user".
QString os_user_name() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    return QString::fromUtf8(found->pw_name);
  return qEnvironmentVariable("USER");
}

// A folder only this user can use: it exists (or was just made) as a real folder, is owned by
// us and is not open to group or others.
bool private_folder(const QByteArray& dir, bool create) {
  // EEXIST is accepted so an existing folder still goes through the checks below; lstat does not
  // follow a symbolic link, so a link at this path fails S_ISDIR.
  if (create && ::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.constData(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // A folder of ours that is open to group or others, such as 0755 (0755 & 077 = 055), is
  // tightened to 0700 rather than refused; only a failed chmod refuses it.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.constData(), 0700) != 0) return false;
  return true;
}

QString run_folder() {
  const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR").trimmed();
  // Only group and other write bits are checked here: 0700 and 0750 pass, while 0770 fails because
  // 0770 & 022 = 020.
  if (!xdg.isEmpty()) {
    // Trusted only when it really is ours; a foreign or shared folder falls through.
    struct stat st {};
    QByteArray x = QFile::encodeName(xdg);
    if (::lstat(x.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 022) == 0)
      return xdg;
  }
  // For example /tmp/maroven-1000 for user id 1000; an empty result when it cannot be made private
  // turns the channel off.
  const QString own = QDir::tempPath() + "/maroven-" + QString::number(::geteuid());
  return private_folder(QFile::encodeName(own), true) ? own : QString();
}

// The user id of the process at the other end of a connected local socket.
std::optional<uid_t> peer_uid(qintptr fd) {
  // A socket without a descriptor has no peer to check, so the caller treats it as another user.
  if (fd < 0) return std::nullopt;
#if defined(__linux__)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::nullopt;
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(static_cast<int>(fd), &uid, &gid) != 0) return std::nullopt;
  return uid;
#endif
}

bool peer_is_same_user(const QLocalSocket& socket) {
  auto uid = peer_uid(socket.socketDescriptor());
  // No user id at all counts as a different user.
  return uid && *uid == ::geteuid();
}
#else
QString os_user_name() { return qEnvironmentVariable("USERNAME"); }
QString run_folder() { return QString(); }
// Named pipes on Windows are reached by name and restricted by UserAccessOption.
bool peer_is_same_user(const QLocalSocket&) { return true; }
#endif

}  // namespace

QString server_name_for(const QString& user_name) {
  const QString user = user_name.isEmpty() ? QStringLiteral("user") : user_name;
  const QByteArray digest = QCryptographicHash::hash(user.toUtf8(), QCryptographicHash::Sha256);
  // Twelve hex digits are the first six bytes of the digest.
  return QStringLiteral("maroven-desktop-") + QString::fromLatin1(digest.toHex().left(12));
}

QString server_name() { return server_name_for(os_user_name()); }

QString socket_path(const QString& name) {
#ifdef _WIN32
  return name;
#else
  // A name with a slash is used as a full path, and no private folder is made for it.
  if (name.contains('/')) return name;
  const QString dir = run_folder();
  return dir.isEmpty() ? QString() : dir + '/' + name;
#endif
}

bool send_to_running(const QString& message, const QString& name, int timeout_ms) {
  const QString path = socket_path(name);
  if (path.isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(timeout_ms)) return false;
  // A socket under this name that belongs to someone else must never receive a sign-up key.
  if (!peer_is_same_user(socket)) {
    socket.abort();
    return false;
  }
  // The cut is in bytes, so it can end inside a multi-byte character, which the receiver replaces
  // when decoding.
  QByteArray bytes = message.toUtf8().left(MAX_MESSAGE);
  bytes.append('\n');
  // A short write or -1 counts as failure.
  if (socket.write(bytes) != bytes.size()) {
    socket.abort();
    return false;
  }
  if (socket.bytesToWrite() > 0 && !socket.waitForBytesWritten(timeout_ms)) {
    socket.abort();
    return false;
  }
  socket.disconnectFromServer();
  // True is returned whether or not this wait finishes in time, since the whole line is already
  // written.
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeout_ms);
  return true;
}

InstanceServer::InstanceServer(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)), server_(new QLocalServer(this)) {
  connect(server_, &QLocalServer::newConnection, this, &InstanceServer::on_new_connection);
}

InstanceServer::~InstanceServer() = default;

bool InstanceServer::listen() {
  const QString path = socket_path(name_);
  if (path.isEmpty()) return false;
  // Otherwise a socket file left at this path would make listen fail.
  QLocalServer::removeServer(path);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  return server_->listen(path);
}

void InstanceServer::on_new_connection() {
  // One newConnection signal can stand for several connections, so all pending ones are taken.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (!peer_is_same_user(*socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // An empty buffer marks the socket as waiting for its first line.
    buffers_.insert(socket, QByteArray());
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      buffers_.remove(socket);
      socket->deleteLater();
    });
    // Bytes that arrived before readyRead was connected would otherwise not be read until more
    // data came.
    if (socket->bytesAvailable() > 0) on_ready_read(socket);
  }
}

void InstanceServer::on_ready_read(QLocalSocket* socket) {
  auto it = buffers_.find(socket);
  if (it == buffers_.end()) {
    socket->readAll();  // after the first line everything else is ignored
    return;
  }
  it->append(socket->readAll());
  const qsizetype newline = it->indexOf('\n');
  if (newline < 0) {
    // Without a newline the buffer may reach MAX_MESSAGE bytes: 1024 keeps waiting, 1025 drops the
    // connection.
    if (it->size() > MAX_MESSAGE) {
      buffers_.erase(it);
      socket->abort();
    }
    return;
  }
  const QByteArray line = it->left(newline);
  // The line is copied and the entry erased before abort, because abort can run the disconnected
  // handler that removes the same entry; anything after the newline is discarded.
  buffers_.erase(it);
  socket->abort();
  // A line longer than MAX_MESSAGE, whose newline came in the same read, is dropped without a
  // signal.
  if (line.size() <= MAX_MESSAGE) emit message(QString::fromUtf8(line).trimmed());
}

}  // namespace maroven
