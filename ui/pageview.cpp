// The page view (see pageview.h): a QListWidget of icons fed by the
// thumbnail worker. The worker's pictures come back to the UI thread as
// queued calls on a receiver that outlives the worker; the pixmap is made
// here, on the UI thread.

#include "ui/pageview.h"

#include <QDesktopServices>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QUrl>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ui/thumbs.h"
#include "ui/toolkit_qt.h"

namespace {

constexpr int kKeyRole = Qt::UserRole;        // the file's key (quint64)
constexpr int kPathRole = Qt::UserRole + 1;   // the file an item opens
constexpr int kIndexRole = Qt::UserRole + 2;  // the page's index in its file
constexpr int kViewMinHeight = 180;           // room for a row of thumbnails and their texts
constexpr int kItemSpacing = 8;               // pixels between two items
constexpr double kA4Ratio = 297.0 / 210.0;    // the blank page's height to width

QPointer<QListWidget> g_list;   // the view's widget, while it exists
Object g_heading = nullptr;     // the label that counts the pages
QObject* g_receiver = nullptr;  // where the worker's pictures are delivered
uint64_t g_next_key = 0;        // the key of the last file added
std::string g_open_failed;      // the file the desktop could not open, "" when none
std::string g_text;             // ui_pageview_item_path's copy

// A blank page drawn in the place of a picture not made yet.
const QIcon& blank_page() {
  static QIcon icon;
  if (icon.isNull()) {
    int height = kThumbSide;
    int width = static_cast<int>(kThumbSide / kA4Ratio);
    QPixmap pixmap(kThumbSide, kThumbSide);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(QColor(160, 160, 160));
    painter.setBrush(QColor(236, 236, 236));
    painter.drawRect((kThumbSide - width) / 2, 0, width - 1, height - 1);
    painter.end();
    icon = QIcon(pixmap);
  }
  return icon;
}

// "Page N" for every item in order, and the heading's count.
void renumber() {
  if (g_list.isNull()) return;
  int count = g_list->count();
  for (int i = 0; i < count; i++) {
    QListWidgetItem* item = g_list->item(i);
    QString text = QString("Page %1").arg(i + 1);
    if (item->text() != text) item->setText(text);
  }
  char heading[32];
  snprintf(heading, sizeof heading, count == 1 ? "%d page" : "%d pages", count);
  ui_set_text(g_heading, heading);
}

// The rows of the view that show file `key`: the first and one past the last.
void rows_of(uint64_t key, int* first, int* end) {
  *first = *end = -1;
  for (int i = 0; i < g_list->count(); i++) {
    if (g_list->item(i)->data(kKeyRole).toULongLong() != key) continue;
    if (*first < 0) *first = i;
    *end = i + 1;
  }
}

QListWidgetItem* new_item(uint64_t key, const QString& path, int index) {
  auto* item = new QListWidgetItem(blank_page(), QString());
  item->setData(kKeyRole, QVariant::fromValue<qulonglong>(key));
  item->setData(kPathRole, path);
  item->setData(kIndexRole, index);
  item->setToolTip(path);
  item->setTextAlignment(Qt::AlignHCenter);
  return item;
}

// A picture (or a failure) of page `index` of file `key`, on the UI thread.
void show_picture(uint64_t key, int index, int count, const QImage& image, const QString& why) {
  if (g_list.isNull()) return;
  int first, end;
  rows_of(key, &first, &end);
  if (first < 0) return;  // a file of an earlier list
  QListWidgetItem* head = g_list->item(first);
  if (count > end - first) {
    // A PDF of several pages: one item per page, after the file's first.
    QString path = head->data(kPathRole).toString();
    for (int i = end - first; i < count; i++) g_list->insertItem(first + i, new_item(key, path, i));
    renumber();
  }
  if (index < 0 || first + index >= g_list->count()) return;
  QListWidgetItem* item = g_list->item(first + index);
  if (image.isNull()) {
    // The blank page stays; the tooltip and a screen reader say why.
    item->setToolTip(why.isEmpty() ? item->data(kPathRole).toString() : why);
    item->setData(Qt::AccessibleDescriptionRole, why);
    return;
  }
  item->setIcon(QIcon(QPixmap::fromImage(image)));
}

// The worker's sink: each picture crosses to the UI thread as a queued call.
void deliver(uint64_t key, int index, int count, const QImage& image, const QString& why) {
  QMetaObject::invokeMethod(
      g_receiver, [key, index, count, image, why] { show_picture(key, index, count, image, why); },
      Qt::QueuedConnection);
}

// Opens the item's file with the desktop's viewer; a failure is kept and
// reported to the program as the view's release.
void open_item(Object view, QListWidgetItem* item) {
  QString path = item->data(kPathRole).toString();
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return;
  g_open_failed = path.toStdString();
  ui_post_release(view);
}

}  // namespace

Object ui_pageview_new(int id, Object heading, const char* name, const char* tooltip) {
  auto* list = new QListWidget;
  list->setViewMode(QListView::IconMode);
  list->setIconSize(QSize(kThumbSide, kThumbSide));
  list->setMovement(QListView::Static);
  list->setResizeMode(QListView::Adjust);
  list->setFlow(QListView::LeftToRight);
  list->setWrapping(true);
  list->setUniformItemSizes(true);
  list->setSpacing(kItemSpacing);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setMinimumHeight(kViewMinHeight);
  list->setAccessibleName(QString::fromUtf8(name));
  list->setToolTip(QString::fromUtf8(tooltip));
  Object view = ui_wrap_widget(list, id);
  // Return on an item and a double click both activate it.
  QObject::connect(list, &QListWidget::itemActivated,
                   [view](QListWidgetItem* item) { open_item(view, item); });
  g_list = list;
  g_heading = heading;
  if (g_receiver == nullptr) g_receiver = new QObject;
  thumbs_start(deliver);
  // The worker ends with the view, before the receiver of its pictures.
  QObject::connect(list, &QObject::destroyed, [] {
    thumbs_stop();
    delete g_receiver;
    g_receiver = nullptr;
    g_heading = nullptr;
  });
  renumber();
  return view;
}

void ui_pageview_clear(Object view) {
  if (view == nullptr || g_list.isNull()) return;
  thumbs_drop_queued();
  g_list->clear();
  renumber();
}

void ui_pageview_add_file(Object view, const char* path) {
  if (view == nullptr || g_list.isNull() || path == nullptr) return;
  size_t n = strlen(path);
  int pdf = n >= 4 && strcasecmp(path + n - 4, ".pdf") == 0 ? 1 : 0;
  uint64_t key = ++g_next_key;
  QListWidgetItem* item = new_item(key, QString::fromUtf8(path), 0);
  g_list->addItem(item);
  g_list->scrollToItem(item);  // the newest page in sight while a feeder job runs
  renumber();
  thumbs_queue(key, path, pdf);
}

void ui_pageview_set_document(Object view, const char* path) {
  if (view == nullptr || g_list.isNull() || path == nullptr) return;
  QString document = QString::fromUtf8(path);
  for (int i = 0; i < g_list->count(); i++) {
    g_list->item(i)->setData(kPathRole, document);
    g_list->item(i)->setToolTip(document);
  }
}

int ui_pageview_count(Object view) {
  return (view == nullptr || g_list.isNull()) ? 0 : g_list->count();
}

const char* ui_pageview_item_path(Object view, int index) {
  g_text.clear();
  if (view != nullptr && !g_list.isNull() && index >= 0 && index < g_list->count()) {
    g_text = g_list->item(index)->data(kPathRole).toString().toStdString();
  }
  return g_text.c_str();
}

int ui_pageview_take_open_failure(Object view, char* out, size_t size) {
  if (view == nullptr || g_open_failed.empty() || size == 0) return 0;
  snprintf(out, size, "%s", g_open_failed.c_str());
  g_open_failed.clear();
  return 1;
}
