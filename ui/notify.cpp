// Desktop notifications over D-Bus (org.freedesktop.Notifications).
//
// Every call is asynchronous and goes to a bus that is already there: the
// address must be in DBUS_SESSION_BUS_ADDRESS, so the D-Bus library never
// autolaunches a bus, and the message does not ask the bus to start the
// service. A missing bus or service leaves nothing behind but an error
// reply that nobody waits for.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QMap>
#include <QObject>
#include <QUrl>
#include <QVariantMap>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "ui/notify.h"
#include "ui/toolkit.h"

namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";
const char kInterface[] = "org.freedesktop.Notifications";
const char kOpenAction[] = "open";       // the action button
const char kDefaultAction[] = "default";  // a click on the notification itself
constexpr int kServerDecidesTimeout = -1;

// Receives the service's signals: an action on one of our notifications
// opens its directory; a closed one is forgotten.
class NotificationWatcher : public QObject {
  Q_OBJECT

 public:
  QMap<uint, QString> directories;  // notification id -> host directory

 public slots:
  void action_invoked(uint id, const QString& key) {
    auto it = directories.find(id);
    if (it == directories.end()) return;
    if (key == kOpenAction || key == kDefaultAction) {
      QDesktopServices::openUrl(QUrl::fromLocalFile(it.value()));
    }
  }
  void closed(uint id, uint reason) {
    (void)reason;
    directories.remove(id);
  }
};

NotificationWatcher* g_watcher = nullptr;  // made with the first notification

// True when the session bus's address is given: without it the D-Bus
// library would autolaunch a bus.
bool session_bus_named() {
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && address[0] != '\0';
}

}  // namespace

void ui_notify_pages_stored(int count, const char* directory, const char* document, int stopped) {
  if (count < 1 || directory == nullptr || !ui_app_ready()) return;
  if (!session_bus_named()) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  if (g_watcher == nullptr) {
    g_watcher = new NotificationWatcher;
    bus.connect(kService, kPath, kInterface, "ActionInvoked", g_watcher,
                SLOT(action_invoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, "NotificationClosed", g_watcher,
                SLOT(closed(uint, uint)));
  }

  std::string shown =
      platform_display_path(document != nullptr && document[0] != '\0' ? document : directory);
  QString summary = count == 1 ? QString("1 page stored in %1").arg(QString::fromStdString(shown))
                               : QString("%1 pages stored in %2").arg(count).arg(QString::fromStdString(shown));
  if (stopped) summary = "Scan stopped: " + summary;
  std::string icon;
  if (!platform_resolve("PROGDIR:Quillet.png", icon)) icon.clear();

  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  message.setAutoStartService(false);
  QVariantMap hints;
  hints.insert("desktop-entry", QString("quillet"));
  message << QString("Quillet") << uint(0) << QString::fromStdString(icon) << summary << QString()
          << QStringList{kDefaultAction, "Open directory", kOpenAction, "Open directory"} << hints
          << kServerDecidesTimeout;
  auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(message), g_watcher);
  QString host = QString::fromUtf8(directory);
  QObject::connect(pending, &QDBusPendingCallWatcher::finished, g_watcher,
                   [host](QDBusPendingCallWatcher* call) {
                     QDBusPendingReply<uint> reply = *call;
                     if (!reply.isError()) g_watcher->directories.insert(reply.value(), host);
                     call->deleteLater();
                   });
}

#include "notify.moc"
