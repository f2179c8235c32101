// The page view (see pageview.h): a QListWidget of icons fed by the
// thumbnail worker. The worker's pictures come back to the UI thread as
// queued calls on a receiver that outlives the worker; the pixmap is made
// here, on the UI thread.

#include "ui/pageview.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QTransform>
#include <QUrl>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ui/thumbs.h"
#include "ui/toolkit_qt.h"

namespace {

constexpr int kKeyRole = Qt::UserRole;        // the file's key (quint64)
constexpr int kPathRole = Qt::UserRole + 1;   // the file an item opens
constexpr int kIndexRole = Qt::UserRole + 2;  // the page's index in its file
constexpr int kSourceRole = Qt::UserRole + 3; // the document's page it shows, -1 before adoption
constexpr int kTurnsRole = Qt::UserRole + 4;  // quarter turns clockwise added to its picture
constexpr char kDragFormat[] = "application/x-quillet-pages";  // a drag of this view's items
constexpr int kViewMinHeight = 180;           // room for a row of thumbnails and their texts
constexpr int kItemSpacing = 8;               // pixels between two items
constexpr double kA4Ratio = 297.0 / 210.0;    // the blank page's height to width

QPointer<QListWidget> g_list;   // the view's widget, while it exists
Object g_heading = nullptr;     // the label that counts the pages
QObject* g_receiver = nullptr;  // where the worker's pictures are delivered
uint64_t g_next_key = 0;        // the key of the last file added
std::string g_open_failed;      // the file the desktop could not open, "" when none
std::string g_text;             // ui_pageview_item_path's copy

using PageKey = std::pair<uint64_t, int>;    // a file's key and a page's index in it
std::map<PageKey, QImage> g_pictures;        // every picture made for the current list, unturned
std::vector<PageKey> g_sources;              // the adopted pages, by their index as sources
bool g_editing = false;                      // drags and the linked keys act
bool g_report_selection = false;             // a change of the selection reports the view's id
QPointer<QAbstractButton> g_key_buttons[3];  // the buttons the keys click, by kPageKey*
bool g_dropped = false;                      // a drop waits for ui_pageview_take_drop
std::vector<int> g_drop_rows;                // its rows
int g_drop_position = 0;                     // the row before which they were dropped

// A blank page drawn in the place of a picture not made yet.
const QImage& blank_picture() {
  static QImage image;
  if (image.isNull()) {
    int height = kThumbSide;
    int width = static_cast<int>(kThumbSide / kA4Ratio);
    image = QImage(kThumbSide, kThumbSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setPen(QColor(160, 160, 160));
    painter.setBrush(QColor(236, 236, 236));
    painter.drawRect((kThumbSide - width) / 2, 0, width - 1, height - 1);
    painter.end();
  }
  return image;
}

const QIcon& blank_page() {
  static QIcon icon;
  if (icon.isNull()) icon = QIcon(QPixmap::fromImage(blank_picture()));
  return icon;
}

// The picture of page `page` turned by `turns` quarter turns clockwise: a
// transposition of its pixels, nothing resampled.
QIcon page_icon(const PageKey& page, int turns) {
  auto found = g_pictures.find(page);
  int quarter = ((turns % 4) + 4) % 4;
  if (found == g_pictures.end() && quarter == 0) return blank_page();
  const QImage& picture = found != g_pictures.end() ? found->second : blank_picture();
  if (quarter == 0) return QIcon(QPixmap::fromImage(picture));
  return QIcon(QPixmap::fromImage(picture.transformed(QTransform().rotate(90.0 * quarter))));
}

PageKey key_of(const QListWidgetItem* item) {
  return {item->data(kKeyRole).toULongLong(), item->data(kIndexRole).toInt()};
}

// The list widget: a drag of the selected items within it, dropped before
// a row, and the keys linked to the program's buttons, while editing is on.
class PageList : public QListWidget {
 protected:
  void keyPressEvent(QKeyEvent* event) override {
    int key = -1;
    Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_Delete && mods == Qt::NoModifier) key = kPageKeyDelete;
    if (event->key() == Qt::Key_Up && mods == Qt::AltModifier) key = kPageKeyUp;
    if (event->key() == Qt::Key_Down && mods == Qt::AltModifier) key = kPageKeyDown;
    if (key < 0) {
      QListWidget::keyPressEvent(event);
      return;
    }
    QAbstractButton* button = g_key_buttons[key];
    if (g_editing && !event->isAutoRepeat() && button != nullptr && button->isEnabled()) button->click();
    event->accept();
  }
  void startDrag(Qt::DropActions) override {
    if (!g_editing || selectedItems().isEmpty()) return;
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setData(kDragFormat, QByteArray());
    drag->setMimeData(data);
    QListWidgetItem* shown = currentItem() != nullptr && currentItem()->isSelected() ? currentItem()
                                                                                       : selectedItems()[0];
    drag->setPixmap(shown->icon().pixmap(iconSize() / 2));
    // The items stay where they are: the program's edit decides the order.
    drag->exec(Qt::MoveAction);
  }
  void dragEnterEvent(QDragEnterEvent* event) override { take_drag(event); }
  void dragMoveEvent(QDragMoveEvent* event) override { take_drag(event); }
  void dropEvent(QDropEvent* event) override {
    if (!ours(event)) {
      event->ignore();
      return;
    }
    g_drop_rows = ui_pageview_selected(nullptr);
    g_drop_position = row_before(event->position().toPoint());
    g_dropped = true;
    event->setDropAction(Qt::MoveAction);
    event->accept();
    ui_post_release(owner);
  }

 public:
  Object owner = nullptr;  // the handle that reports the view's id

 private:
  bool ours(const QDropEvent* event) const {
    return g_editing && event->source() == this && event->mimeData()->hasFormat(kDragFormat);
  }
  void take_drag(QDragMoveEvent* event) {
    if (!ours(event)) {
      event->ignore();
      return;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
  }
  // The row before which a drop at `at` (viewport coordinates) goes: the
  // items of the rows above it, and those of its own row left of it.
  int row_before(QPoint at) const {
    int before = 0;
    for (int i = 0; i < count(); i++) {
      QRect r = visualItemRect(item(i));
      if (r.bottom() < at.y() || (r.top() <= at.y() && r.center().x() < at.x())) before = i + 1;
    }
    return before;
  }
};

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
  item->setData(kSourceRole, -1);
  item->setData(kTurnsRole, 0);
  item->setToolTip(path);
  item->setTextAlignment(Qt::AlignHCenter);
  return item;
}

// Whether a page of file `key` is one of the document's adopted pages.
bool adopted(uint64_t key) {
  return std::any_of(g_sources.begin(), g_sources.end(), [key](const PageKey& p) { return p.first == key; });
}

// A picture (or a failure) of page `index` of file `key`, on the UI thread.
void show_picture(uint64_t key, int index, int count, const QImage& image, const QString& why) {
  if (g_list.isNull()) return;
  int first, end;
  rows_of(key, &first, &end);
  if (first < 0 && !adopted(key)) return;  // a file of an earlier list
  if (first >= 0 && count > end - first && !adopted(key)) {
    // A PDF of several pages: one item per page, after the file's first.
    QString path = g_list->item(first)->data(kPathRole).toString();
    for (int i = end - first; i < count; i++) g_list->insertItem(first + i, new_item(key, path, i));
    renumber();
  }
  if (index < 0) return;
  if (!image.isNull()) g_pictures[{key, index}] = image;
  // The items that show this page, wherever edits have put them.
  for (int i = 0; i < g_list->count(); i++) {
    QListWidgetItem* item = g_list->item(i);
    if (key_of(item) != PageKey{key, index}) continue;
    if (image.isNull()) {
      // The blank page stays; the tooltip and a screen reader say why.
      item->setToolTip(why.isEmpty() ? item->data(kPathRole).toString() : why);
      item->setData(Qt::AccessibleDescriptionRole, why);
    } else {
      item->setIcon(page_icon({key, index}, item->data(kTurnsRole).toInt()));
    }
  }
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
  auto* list = new PageList;
  list->setViewMode(QListView::IconMode);
  list->setIconSize(QSize(kThumbSide, kThumbSide));
  list->setMovement(QListView::Static);
  // Static keeps the layout in order; dragging is the list's own (PageList).
  list->setDragEnabled(true);
  list->setAcceptDrops(true);
  list->viewport()->setAcceptDrops(true);
  list->setDropIndicatorShown(true);
  list->setResizeMode(QListView::Adjust);
  list->setFlow(QListView::LeftToRight);
  list->setWrapping(true);
  list->setUniformItemSizes(true);
  list->setSpacing(kItemSpacing);
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setMinimumHeight(kViewMinHeight);
  list->setAccessibleName(QString::fromUtf8(name));
  list->setToolTip(QString::fromUtf8(tooltip));
  Object view = ui_wrap_widget(list, id);
  list->owner = view;
  QObject::connect(list, &QListWidget::itemSelectionChanged, [view] {
    if (g_report_selection) ui_post_release(view);
  });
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
  // The last list's pictures are let go at the window's next turn, not on
  // the way to the new scan's first request: giving their memory back to
  // the system took 0.2-0.3 ms of a 3 ms one-page job.
  auto pictures = std::make_shared<std::map<PageKey, QImage>>();
  pictures->swap(g_pictures);
  QTimer::singleShot(0, g_receiver, [pictures] { pictures->clear(); });
  g_sources.clear();
  g_dropped = false;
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

// ---------------------------------------------------------------------------
// Editing a document's pages

void ui_pageview_set_editing(Object view, int on) {
  if (view == nullptr || g_list.isNull()) return;
  g_editing = on != 0;
  if (!g_editing) g_dropped = false;
}

void ui_pageview_key_presses(Object view, int key, Object button) {
  if (view == nullptr || key < kPageKeyDelete || key > kPageKeyDown) return;
  g_key_buttons[key] = qobject_cast<QAbstractButton*>(ui_widget_of(button));
}

std::vector<int> ui_pageview_selected(Object) {
  std::vector<int> rows;
  if (g_list.isNull()) return rows;
  for (int i = 0; i < g_list->count(); i++) {
    if (g_list->item(i)->isSelected()) rows.push_back(i);
  }
  return rows;
}

void ui_pageview_report_selection(Object view) {
  if (view != nullptr) g_report_selection = true;
}

int ui_pageview_adopt(Object view, int sources) {
  if (view == nullptr || g_list.isNull()) return 0;
  int pages = sources - static_cast<int>(g_sources.size());
  int adopted_now = 0;
  int last = -1;  // the row of the last item adopted
  for (int i = 0; i < g_list->count(); i++) {
    QListWidgetItem* item = g_list->item(i);
    if (item->data(kSourceRole).toInt() >= 0) continue;
    item->setData(kSourceRole, static_cast<int>(g_sources.size()));
    g_sources.push_back(key_of(item));
    adopted_now++;
    last = i;
  }
  // A file whose page count its picture has not told yet: its further
  // pages follow its last item.
  if (last >= 0 && adopted_now < pages) {
    QListWidgetItem* tail = g_list->item(last);
    PageKey key = key_of(tail);
    QString path = tail->data(kPathRole).toString();
    for (int n = 1; adopted_now < pages; n++, adopted_now++) {
      QListWidgetItem* item = new_item(key.first, path, key.second + n);
      item->setData(kSourceRole, static_cast<int>(g_sources.size()));
      g_sources.push_back({key.first, key.second + n});
      g_list->insertItem(last + n, item);
    }
    renumber();
  }
  return adopted_now;
}

void ui_pageview_forget_document(Object view) {
  if (view == nullptr || g_list.isNull()) return;
  for (int i = g_list->count() - 1; i >= 0; i--) {
    if (g_list->item(i)->data(kSourceRole).toInt() >= 0) delete g_list->takeItem(i);
  }
  g_sources.clear();
  renumber();
}

void ui_pageview_arrange(Object view, const std::vector<int>& sources, const std::vector<int>& turns) {
  if (view == nullptr || g_list.isNull() || sources.size() != turns.size()) return;
  std::vector<bool> was_selected(g_sources.size(), false);
  int first_selected = -1;
  QString path;
  for (int i = 0; i < g_list->count(); i++) {
    QListWidgetItem* item = g_list->item(i);
    int source = item->data(kSourceRole).toInt();
    if (path.isEmpty()) path = item->data(kPathRole).toString();
    if (!item->isSelected()) continue;
    if (first_selected < 0) first_selected = i;
    if (source >= 0 && source < static_cast<int>(was_selected.size())) was_selected[source] = true;
  }
  int scrolled = g_list->verticalScrollBar()->value();
  g_list->blockSignals(true);
  g_list->clear();
  bool any = false;
  for (size_t i = 0; i < sources.size(); i++) {
    int source = sources[i];
    if (source < 0 || source >= static_cast<int>(g_sources.size())) continue;
    const PageKey& page = g_sources[source];
    QListWidgetItem* item = new_item(page.first, path, page.second);
    item->setData(kSourceRole, source);
    item->setData(kTurnsRole, turns[i]);
    item->setIcon(page_icon(page, turns[i]));
    g_list->addItem(item);
    if (was_selected[source]) {
      item->setSelected(true);
      if (!any) g_list->setCurrentItem(item, QItemSelectionModel::NoUpdate);
      any = true;
    }
  }
  if (!any && first_selected >= 0 && g_list->count() > 0) {
    QListWidgetItem* item = g_list->item(std::min(first_selected, g_list->count() - 1));
    item->setSelected(true);
    g_list->setCurrentItem(item, QItemSelectionModel::NoUpdate);
  }
  g_list->blockSignals(false);
  renumber();
  g_list->verticalScrollBar()->setValue(scrolled);
  if (g_report_selection) ui_post_release(view);
}

int ui_pageview_take_drop(Object view, std::vector<int>& rows, int* position) {
  if (view == nullptr || !g_dropped) return 0;
  g_dropped = false;
  rows = g_drop_rows;
  *position = g_drop_position;
  return 1;
}
