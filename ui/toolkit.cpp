// Window toolkit operations over Qt 6 Widgets (see toolkit.h).
//
// Every handle is a UiObject that owns one widget. Controls are made before
// their window; when the window is made, every object of its content learns
// its window, so that the controls' Qt signals can queue the program's
// events there. Nothing here runs a command: input only ever becomes a
// queued event, which the program's own loop takes in order.

#include "ui/toolkit.h"
#include "ui/toolkit_qt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QFileDialog>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyleOptionToolButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QWindow>

#include <QStyle>

#include <xcb/xcb.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/idle.h"
#include "platform/paths.h"
#include "platform/signals.h"

// ---------------------------------------------------------------------------
// Handles

struct UiImage {
  QPixmap normal;   // the picture
  QPixmap pressed;  // its pressed variant
};

struct UiRow {
  std::string text;                // the row's own copy, column 0
  std::vector<std::string> more;   // columns 1 on, "" where not set
  UiRow* prev = nullptr;
  UiRow* next = nullptr;
};

struct UiList {
  UiRow* head = nullptr;
  UiRow* tail = nullptr;
  int count = 0;
};

struct UiColumn {
  std::string title;
  int width;  // pixels
};

namespace {

enum ObjectKind { kWindow, kGroup, kButton, kString, kLabel, kChooser, kListView, kGauge, kWrapped,
                  kCheckbox, kTabs };

class QuilletWindow;

}  // namespace

struct UiObject {
  explicit UiObject(int object_kind) : kind(object_kind) {}
  int kind;
  int id = 0;
  QWidget* widget = nullptr;          // the control, group or window widget
  QBoxLayout* layout = nullptr;       // groups: the box that holds the children
  std::vector<UiObject*> children;    // groups and windows: their content
  UiObject* window = nullptr;         // the window whose queue gets the events
  std::string text;                   // ui_get_text's copy
  // Windows
  std::deque<UiEvent> queue;          // events not yet taken
  QSystemTrayIcon* tray = nullptr;    // shown while iconified, if a tray exists
  QIcon icon;                         // the program's icon, may be null
  bool iconified = false;
  // Picture buttons and choosers
  UiImage* image = nullptr;
  // Choosers
  int chosen = -1;
  int entries = 0;
  // List views
  bool quiet = false;                 // set while the program changes the rows
  // Buttons
  bool clicked = false;               // clicked since ui_button_clicked
  bool stop = false;                  // the window's stop control just now
  bool name_from_text = false;        // the accessible name follows the text
  // Windows: the program's main window (the one that can be iconified)
  bool main = false;
  bool escape_closes = false;          // Escape queues the close event
  UiObject* transient_for = nullptr;   // the window it is a dialog of, or none
};

namespace {

constexpr int kLabelWidth = 110;    // labels before fields line up
constexpr int kGaugeWidth = 320;    // room for the gauge's text
constexpr int kGaugeGrooveShade = 115;  // percent: the groove a little darker than the window
constexpr int kGaugeTextMargin = 4;     // pixels above and below the gauge's text
constexpr int kMaxNestedModals = 8;     // modal boxes open one above the other, at most
constexpr int kAddressWidth = 300;  // an address field shows a whole URL such as https://a.b.c.d/eSCL
constexpr int kListMinWidth = 320;  // a list view shows its column and more

QApplication* g_app = nullptr;           // the toolkit, once up
QSocketNotifier* g_break_notifier = nullptr;  // wakes a wait on a break signal
std::vector<UiObject*> g_windows;        // every window made and not disposed
UiObject* g_waiting = nullptr;           // the window whose ui_wait runs, or none
bool g_in_pump = false;                  // served from the idle hook (a command runs)
bool g_ending = false;                   // the end request was acted on
void (*g_end_hook)() = nullptr;          // run once on the first end request
void (*g_change_hook)() = nullptr;       // run after every change by the user

// Arguments that QApplication keeps a reference to; the program takes none.
int g_argc = 1;
char g_arg0[] = "quillet";
char* g_argv[] = {g_arg0, nullptr};

void post(UiObject* object, int kind, int id) {
  UiObject* window = object->kind == kWindow ? object : object->window;
  if (window == nullptr) return;
  window->queue.push_back(UiEvent{kind, id});
}

void changed() {
  if (g_change_hook != nullptr) g_change_hook();
}

// True while a command of the program runs: the toolkit is served from the
// idle hook or from a modal box, or a window other than the main one waits.
bool command_running() {
  if (g_in_pump || QApplication::activeModalWidget() != nullptr) return true;
  return g_waiting != nullptr && !g_waiting->main;
}

bool secondary_window_open() {
  for (UiObject* window : g_windows) {
    if (!window->main && window->widget->isVisible()) return true;
  }
  return false;
}

// Acts on an end request once: the program's hook (it saves the settings
// and abandons the work in progress), then every modal box and requester
// is closed, so that the waits return and the loops end.
void act_on_end() {
  if (!g_ending) {
    g_ending = true;
    if (g_end_hook != nullptr) g_end_hook();
  }
  for (int closed = 0; closed < kMaxNestedModals; closed++) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) break;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    else modal->close();
    if (QApplication::activeModalWidget() == modal) break;  // it refused; its loop still sees the end
  }
  // An open pop-up menu runs a loop of its own too.
  while (QWidget* popup = QApplication::activePopupWidget()) {
    popup->close();
    if (QApplication::activePopupWidget() == popup) break;
  }
}

// A break signal woke the toolkit: SIGINT during a command of the main
// window, with no other window open, ends the program as SIGTERM does;
// otherwise the loop that waits takes it.
void on_break_signal() {
  platform_signal_drain();
  if (platform_interrupt_pending() && command_running() && !secondary_window_open()) {
    platform_interrupt_to_end();
  }
  if (platform_end_requested()) act_on_end();
}

// True when a control inside `object` is its window's stop control now.
bool has_active_stop(const UiObject* object) {
  if (object->stop) return true;
  for (const UiObject* child : object->children) {
    if (has_active_stop(child)) return true;
  }
  return false;
}

// The window widget: its close button and minimising become events; the
// program decides what they mean.
class QuilletWindow : public QWidget {
 public:
  explicit QuilletWindow(UiObject* owner) : owner_(owner) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    // During a command the close button cannot wait for the command's end:
    // it ends the program at once, as SIGTERM does.
    if (owner_->main && command_running()) {
      platform_request_end();
      act_on_end();
    }
    post(owner_, kUiEventClose, 0);
  }
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::WindowStateChange) {
      if (isMinimized() && !owner_->iconified) {
        post(owner_, kUiEventIconify, 0);
      } else if (!isMinimized() && owner_->iconified && owner_->tray == nullptr) {
        // Without a tray, restoring the minimised window is the reopening.
        post(owner_, kUiEventReopen, 0);
      }
    }
    QWidget::changeEvent(event);
  }

 private:
  UiObject* owner_;
};

// True when the platform that Qt would pick can be opened: constructing
// QApplication without a usable display aborts the process.
bool display_usable() {
  const char* platform = getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && platform[0] != '\0' && strncmp(platform, "xcb", 3) != 0) {
    return true;  // offscreen, wayland, vnc...: Qt reports its own failures
  }
  const char* display = getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return false;
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  bool ok = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return ok;
}

void set_name(QWidget* widget, const char* name, const QString& fallback) {
  widget->setAccessibleName(name != nullptr ? QString::fromUtf8(name) : fallback);
}

void attach_to_window(UiObject* object, UiObject* window) {
  object->window = window;
  for (UiObject* child : object->children) attach_to_window(child, window);
}

void dispose_tree(UiObject* object) {
  for (UiObject* child : object->children) dispose_tree(child);
  delete object;
}

QIcon picture_icon(const UiImage* image, bool pressed) {
  if (image == nullptr) return QIcon();
  return QIcon(pressed ? image->pressed : image->normal);
}

void show_pressed(UiObject* object, bool pressed) {
  auto* button = qobject_cast<QAbstractButton*>(object->widget);
  if (button != nullptr && object->image != nullptr) {
    button->setIcon(picture_icon(object->image, pressed));
  }
}

// A push button whose press and release are painted at the window's next
// turn, with whatever else the click changed, in one frame. Qt paints them
// at once, and each such paint waits on the X server for the last one to be
// done: a click on Scan paid two of those before its command ran.
class PushButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void mousePressEvent(QMouseEvent* event) override { painted_later([&] { QPushButton::mousePressEvent(event); }); }
  void mouseReleaseEvent(QMouseEvent* event) override {
    painted_later([&] { QPushButton::mouseReleaseEvent(event); });
  }

 private:
  template <typename F>
  void painted_later(F handle) {
    QPointer<QPushButton> self(this);
    setUpdatesEnabled(false);
    handle();
    if (!self.isNull()) setUpdatesEnabled(true);  // and asks for the paint
  }
};

// A click on `button` queues the control's release and is noted for
// ui_button_clicked.
void report_clicks(UiObject* object, QAbstractButton* button) {
  QObject::connect(button, &QAbstractButton::clicked, [object] {
    if (object->stop) {
      platform_request_abort();
      return;
    }
    object->clicked = true;
    post(object, kUiEventRelease, object->id);
  });
}

// The chooser's picture button without Qt's own menu arrow: the picture
// already shows one.
class PictureChooser : public QToolButton {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    option.features &= ~QStyleOptionToolButton::HasMenu;
    style()->drawComplexControl(QStyle::CC_ToolButton, &option, &painter, this);
  }
};

// A button that shows only its picture: the picture at its own size, the
// tooltip that says what it does (also its accessible name when it has no
// other), and a fixed size.
void dress_picture_button(UiObject* object, QAbstractButton* button, UiImage* image,
                          const char* tooltip, const char* name) {
  object->image = image;
  if (image != nullptr) {
    button->setIcon(picture_icon(image, false));
    button->setIconSize(image->normal.size());
  }
  button->setToolTip(QString::fromUtf8(tooltip));
  set_name(button, name, button->toolTip());
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void fill_view(UiObject* view, UiList* list) {
  auto* tree = static_cast<QTreeWidget*>(view->widget);
  view->quiet = true;
  tree->clear();
  if (list != nullptr) {
    for (UiRow* row = list->head; row != nullptr; row = row->next) {
      auto* item = new QTreeWidgetItem(tree);
      item->setText(0, QString::fromUtf8(row->text.c_str()));
      for (size_t c = 0; c < row->more.size() && static_cast<int>(c) + 1 < tree->columnCount(); c++) {
        item->setText(static_cast<int>(c) + 1, QString::fromUtf8(row->more[c].c_str()));
      }
    }
  }
  tree->clearSelection();
  tree->setCurrentItem(nullptr);
  // Every column but the last fits its contents, at least its own width;
  // the last takes the rest.
  const QList<QVariant> minimums = tree->property("quillet_column_widths").toList();
  for (int c = 0; c + 1 < tree->columnCount() || c == 0; c++) {
    int minimum = c < minimums.size() ? minimums[c].toInt() : 0;
    tree->resizeColumnToContents(c);
    if (tree->columnWidth(c) < minimum) tree->setColumnWidth(c, minimum);
  }
  view->quiet = false;
}

// Escape pressed in a window that has an active stop control stops the work
// in progress, in a window that Escape closes it queues the close event; a
// key held down and repeating does not count. Seen before any
// control, so a focused field or list cannot swallow it.
class EscapeFilter : public QObject {
 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(target);
    if (key->key() != Qt::Key_Escape || widget == nullptr) return false;
    for (UiObject* window : g_windows) {
      if (window->widget != widget->window()) continue;
      if (has_active_stop(window)) {
        if (!key->isAutoRepeat()) platform_request_abort();
        return true;
      }
      if (window->escape_closes) {
        if (!key->isAutoRepeat()) post(window, kUiEventClose, 0);
        return true;
      }
    }
    return false;
  }
};

EscapeFilter* g_escape_filter = nullptr;  // installed with the toolkit

}  // namespace

// ---------------------------------------------------------------------------
// 1. Application and resources

int ui_app_init() {
  if (g_app != nullptr) return 0;
  if (!display_usable()) return 20;
  // The toolkit wants a private runtime directory and warns without one.
  platform_ensure_runtime_dir();
  g_app = new QApplication(g_argc, g_argv);
  QApplication::setApplicationName("Quillet");
  QApplication::setDesktopFileName("quillet");
  QApplication::setQuitOnLastWindowClosed(false);
  if (platform_signals_init() == 0 && platform_signal_fd() >= 0) {
    g_break_notifier = new QSocketNotifier(platform_signal_fd(), QSocketNotifier::Read);
    QObject::connect(g_break_notifier, &QSocketNotifier::activated, [] { on_break_signal(); });
  }
  g_escape_filter = new EscapeFilter;
  g_app->installEventFilter(g_escape_filter);
  platform_set_idle_hook(ui_pump);
  return 0;
}

void ui_app_cleanup() {
  platform_set_idle_hook(nullptr);
  delete g_break_notifier;
  g_break_notifier = nullptr;
  delete g_escape_filter;
  g_escape_filter = nullptr;
  delete g_app;
  g_app = nullptr;
}

int ui_app_ready() { return g_app != nullptr ? 1 : 0; }

UiImage* ui_image_new(const char* normal_path, const char* pressed_path) {
  std::string normal_file, pressed_file;
  if (!platform_resolve(normal_path, normal_file) || !platform_resolve(pressed_path, pressed_file)) {
    return nullptr;
  }
  auto* image = new UiImage;
  bool ok = image->normal.load(QString::fromStdString(normal_file), "PNG");
  ok = image->pressed.load(QString::fromStdString(pressed_file), "PNG") && ok;
  if (!ok) {
    delete image;
    return nullptr;
  }
  return image;
}

void ui_image_free(UiImage* image) { delete image; }

// ---------------------------------------------------------------------------
// 2. List rows

UiList* ui_list_new() { return new UiList; }
void ui_list_free(UiList* list) { delete list; }

UiColumn* ui_column_new(const char* title, int width) { return new UiColumn{title, width}; }
void ui_column_free(UiColumn* column) { delete column; }

UiRow* ui_row_new(const char* text) {
  auto* row = new UiRow;
  row->text = text != nullptr ? text : "";
  return row;
}

void ui_row_set_column(UiRow* row, int column, const char* text) {
  if (row == nullptr || column < 0) return;
  if (column == 0) {
    row->text = text != nullptr ? text : "";
    return;
  }
  if (row->more.size() < static_cast<size_t>(column)) row->more.resize(static_cast<size_t>(column));
  row->more[static_cast<size_t>(column) - 1] = text != nullptr ? text : "";
}

void ui_row_free(UiRow* row) { delete row; }

void ui_list_append(UiList* list, UiRow* row) {
  row->prev = list->tail;
  row->next = nullptr;
  if (list->tail != nullptr) list->tail->next = row;
  else list->head = row;
  list->tail = row;
  list->count++;
}

void ui_list_remove(UiList* list, UiRow* row) {
  if (row->prev != nullptr) row->prev->next = row->next;
  else list->head = row->next;
  if (row->next != nullptr) row->next->prev = row->prev;
  else list->tail = row->prev;
  row->prev = row->next = nullptr;
  list->count--;
}

void ui_list_free_rows(UiList* list) {
  if (list == nullptr) return;
  while (UiRow* row = list->head) {
    ui_list_remove(list, row);
    ui_row_free(row);
  }
}

UiRow* ui_list_first(UiList* list) { return list != nullptr ? list->head : nullptr; }
UiRow* ui_row_next(UiRow* row) { return row != nullptr ? row->next : nullptr; }

UiRow* ui_list_at(UiList* list, int index) {
  if (list == nullptr || index < 0) return nullptr;
  UiRow* row = list->head;
  while (row != nullptr && index-- > 0) row = row->next;
  return row;
}

int ui_list_count(UiList* list) { return list != nullptr ? list->count : 0; }
const char* ui_row_text(UiRow* row) { return row->text.c_str(); }

// ---------------------------------------------------------------------------
// 3. Controls and groups

Object ui_button_new(int id, const char* text) {
  auto* object = new UiObject(kButton);
  object->id = id;
  auto* button = new PushButton(QString::fromUtf8(text));
  set_name(button, nullptr, button->text());
  object->name_from_text = true;
  report_clicks(object, button);
  object->widget = button;
  return object;
}

Object ui_picture_button_new(int id, UiImage* image, const char* tooltip, const char* name) {
  auto* object = new UiObject(kButton);
  object->id = id;
  auto* button = new PushButton;
  dress_picture_button(object, button, image, tooltip, name);
  QObject::connect(button, &QPushButton::pressed, [object] { show_pressed(object, true); });
  QObject::connect(button, &QPushButton::released, [object] { show_pressed(object, false); });
  report_clicks(object, button);
  object->widget = button;
  return object;
}

Object ui_string_new(int id, const char* text, int max_chars, int flags, const char* name) {
  auto* object = new UiObject(kString);
  object->id = id;
  auto* field = new QLineEdit(QString::fromUtf8(text));
  if (max_chars > 0) field->setMaxLength(max_chars);
  if ((flags & kUiStringReadOnly) != 0) {
    // Shown on the window's own background, so it reads as a display, not
    // as a field to type in.
    field->setReadOnly(true);
    field->setFocusPolicy(Qt::NoFocus);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    field->setPalette(palette);
  }
  if ((flags & kUiStringAddress) != 0) {
    field->setMinimumWidth(kAddressWidth);
    // What a typed address can hold: a dotted address, a port, a scheme and
    // a root path; no spaces or other characters a URL would need escaped.
    field->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9A-Za-z.:/_~%-]*"), field));
  }
  set_name(field, name, QString());
  QObject::connect(field, &QLineEdit::returnPressed,
                   [object] { post(object, kUiEventRelease, object->id); });
  if ((flags & kUiStringReadOnly) == 0) {
    QObject::connect(field, &QLineEdit::textChanged, [object] {
      if (object->window != nullptr) changed();
    });
  }
  object->widget = field;
  return object;
}

Object ui_label_new(const char* text, int centred) {
  auto* object = new UiObject(kLabel);
  auto* label = new QLabel(QString::fromUtf8(text));
  if (centred) label->setAlignment(Qt::AlignCenter);
  else label->setMinimumWidth(kLabelWidth);
  object->widget = label;
  return object;
}

Object ui_chooser_new(int id, const char* const* labels, int chosen, UiImage* image,
                      const char* tooltip, const char* name) {
  auto* object = new UiObject(kChooser);
  object->id = id;
  auto* button = new PictureChooser;
  auto* menu = new QMenu(button);
  int count = 0;
  for (; labels[count] != nullptr && labels[count][0] != '\0'; count++) {
    QAction* action = menu->addAction(QString::fromUtf8(labels[count]));
    action->setCheckable(true);
    int index = count;
    QObject::connect(action, &QAction::triggered, [object, index] {
      ui_chooser_set(object, index);
      post(object, kUiEventRelease, object->id);
      changed();
    });
  }
  object->entries = count;
  button->setMenu(menu);
  button->setPopupMode(QToolButton::InstantPopup);
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  dress_picture_button(object, button, image, tooltip, name);
  // The pressed picture while the menu of entries is open.
  QObject::connect(menu, &QMenu::aboutToShow, [object] { show_pressed(object, true); });
  QObject::connect(menu, &QMenu::aboutToHide, [object] { show_pressed(object, false); });
  object->widget = button;
  ui_chooser_set(object, chosen);
  return object;
}

Object ui_listview_new(int id, UiList* list, UiColumn* column, const char* name) {
  return ui_listview_new_columns(id, list, &column, 1, name);
}

Object ui_listview_new_columns(int id, UiList* list, UiColumn* const* columns, int count,
                               const char* name) {
  auto* object = new UiObject(kListView);
  object->id = id;
  auto* tree = new QTreeWidget;
  count = std::max(count, 1);
  tree->setColumnCount(count);
  QStringList titles;
  QList<QVariant> widths;
  for (int c = 0; c < count; c++) {
    const UiColumn* column = columns != nullptr ? columns[c] : nullptr;
    titles << (column != nullptr ? QString::fromUtf8(column->title.c_str()) : QString());
    widths << (column != nullptr ? column->width : 0);
  }
  tree->setHeaderLabels(titles);
  tree->setRootIsDecorated(false);
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  tree->setProperty("quillet_column_widths", widths);
  tree->header()->setStretchLastSection(true);
  tree->setMinimumWidth(kListMinWidth);
  set_name(tree, name, QString());
  QObject::connect(tree, &QTreeWidget::itemSelectionChanged, [object] {
    if (object->quiet) return;
    post(object, kUiEventRelease, object->id);
    // The selection is part of what the settings keep.
    if (object->window != nullptr) changed();
  });
  object->widget = tree;
  fill_view(object, list);
  return object;
}

Object ui_gauge_new(int id, int min, int max, const char* name) {
  auto* object = new UiObject(kGauge);
  object->id = id;
  auto* bar = new QProgressBar;
  bar->setRange(min, max);
  bar->setValue(min);
  bar->setTextVisible(true);
  bar->setFormat(QString());
  bar->setAlignment(Qt::AlignCenter);
  bar->setMinimumWidth(kGaugeWidth);
  // An empty gauge drawn on the text fields' white reads as a field to type
  // in: its groove takes a shade of the window's own background instead,
  // and it is a little lower than a field, as progress bars are.
  QPalette palette = bar->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window).darker(kGaugeGrooveShade));
  bar->setPalette(palette);
  bar->setFixedHeight(bar->fontMetrics().height() + kGaugeTextMargin);
  set_name(bar, name, QString());
  object->widget = bar;
  return object;
}

Object ui_checkbox_new(int id, const char* text, int checked) {
  auto* object = new UiObject(kCheckbox);
  object->id = id;
  auto* box = new QCheckBox(QString::fromUtf8(text));
  box->setChecked(checked != 0);
  set_name(box, nullptr, box->text());
  // Only the user's clicks report: a state set by the program stays quiet.
  QObject::connect(box, &QCheckBox::clicked, [object] {
    post(object, kUiEventRelease, object->id);
    changed();
  });
  object->widget = box;
  return object;
}

Object ui_group_new(int vertical, int spacing) {
  auto* object = new UiObject(kGroup);
  auto* widget = new QWidget;
  auto* box = new QBoxLayout(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, widget);
  box->setContentsMargins(spacing, spacing, spacing, spacing);
  box->setSpacing(6);
  object->widget = widget;
  object->layout = box;
  return object;
}

void ui_group_add(Object group, Object child, int natural, const char* label, int centred) {
  if (group == nullptr || child == nullptr || group->layout == nullptr) return;
  group->children.push_back(child);
  QWidget* widget = child->widget;
  bool vertical = group->layout->direction() == QBoxLayout::TopToBottom;
  if (label != nullptr) {
    // A labelled child: the label stands before it in a row of its own.
    auto* row = new QWidget;
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    auto* text = new QLabel(QString::fromUtf8(label));
    text->setMinimumWidth(kLabelWidth);
    text->setBuddy(widget);
    box->addWidget(text);
    box->addWidget(widget, 1);
    widget = row;
  }
  if (natural) {
    QSizePolicy policy = widget->sizePolicy();
    if (vertical) policy.setVerticalPolicy(QSizePolicy::Fixed);
    else policy.setHorizontalPolicy(QSizePolicy::Fixed);
    widget->setSizePolicy(policy);
  }
  Qt::Alignment align = centred ? (vertical ? Qt::AlignHCenter : Qt::AlignVCenter) : Qt::Alignment();
  group->layout->addWidget(widget, natural ? 0 : 1, align);
}

Object ui_tabs_new(const char* name) {
  auto* object = new UiObject(kTabs);
  auto* tabs = new QTabWidget;
  set_name(tabs, name, QString());
  object->widget = tabs;
  return object;
}

void ui_tabs_add(Object tabs, Object page, const char* title) {
  if (tabs == nullptr || page == nullptr || tabs->kind != kTabs) return;
  tabs->children.push_back(page);
  static_cast<QTabWidget*>(tabs->widget)->addTab(page->widget, QString::fromUtf8(title));
}

void ui_tabs_show(Object tabs, int index) {
  if (tabs == nullptr || tabs->kind != kTabs) return;
  auto* widget = static_cast<QTabWidget*>(tabs->widget);
  if (index < 0 || index >= widget->count() || widget->currentIndex() == index) return;
  widget->setCurrentIndex(index);
  if (widget->isVisible()) widget->repaint();
}

int ui_tabs_current(Object tabs) {
  if (tabs == nullptr || tabs->kind != kTabs) return -1;
  return static_cast<QTabWidget*>(tabs->widget)->currentIndex();
}

Object ui_wrap_widget(QWidget* widget, int id) {
  auto* object = new UiObject(kWrapped);
  object->id = id;
  object->widget = widget;
  return object;
}

QWidget* ui_widget_of(Object control) { return control != nullptr ? control->widget : nullptr; }

void ui_post_release(Object control) {
  if (control != nullptr) post(control, kUiEventRelease, control->id);
}

// ---------------------------------------------------------------------------
// 4. Control state

void ui_set_text(Object control, const char* text) {
  if (control == nullptr) return;
  QString value = QString::fromUtf8(text != nullptr ? text : "");
  if (auto* field = qobject_cast<QLineEdit*>(control->widget)) {
    field->setText(value);
    field->setCursorPosition(0);
  } else if (auto* label = qobject_cast<QLabel*>(control->widget)) {
    label->setText(value);
  } else if (auto* button = qobject_cast<QAbstractButton*>(control->widget)) {
    button->setText(value);
    if (control->name_from_text) button->setAccessibleName(value);
  }
}

void ui_set_tooltip(Object control, const char* text) {
  if (control == nullptr) return;
  control->widget->setToolTip(QString::fromUtf8(text != nullptr ? text : ""));
}

void ui_set_description(Object control, const char* text) {
  if (control == nullptr) return;
  control->widget->setAccessibleDescription(QString::fromUtf8(text != nullptr ? text : ""));
}

const char* ui_get_tooltip(Object control) {
  if (control == nullptr) return "";
  control->text = control->widget->toolTip().toStdString();
  return control->text.c_str();
}

void ui_fit_text(Object field, const char* const* labels) {
  if (field == nullptr || labels == nullptr) return;
  auto* edit = qobject_cast<QLineEdit*>(field->widget);
  if (edit == nullptr) return;
  int widest = 0;
  for (int i = 0; labels[i] != nullptr && labels[i][0] != '\0'; i++) {
    widest = std::max(widest, edit->fontMetrics().horizontalAdvance(QString::fromUtf8(labels[i])));
  }
  // The frame and the text margins of the field around the text itself.
  QMargins margins = edit->textMargins();
  constexpr int kFramePixels = 16;
  edit->setMinimumWidth(widest + margins.left() + margins.right() + kFramePixels);
}

const char* ui_get_text(Object control) {
  if (control == nullptr) return "";
  if (auto* field = qobject_cast<QLineEdit*>(control->widget)) {
    control->text = field->text().toStdString();
  } else if (auto* label = qobject_cast<QLabel*>(control->widget)) {
    control->text = label->text().toStdString();
  } else if (auto* button = qobject_cast<QAbstractButton*>(control->widget)) {
    control->text = button->text().toStdString();
  }
  return control->text.c_str();
}

void ui_lock(Object control, int locked) {
  if (control == nullptr) return;
  if (auto* button = qobject_cast<QAbstractButton*>(control->widget)) {
    button->setDown(false);
    show_pressed(control, false);
  }
  control->widget->setEnabled(!locked);
}

int ui_chooser_get(Object chooser) {
  if (chooser == nullptr || chooser->kind != kChooser) return -1;
  return chooser->chosen;
}

void ui_chooser_set(Object chooser, int index) {
  if (chooser == nullptr || chooser->kind != kChooser) return;
  chooser->chosen = (index >= 0 && index < chooser->entries) ? index : -1;
  auto* button = static_cast<QToolButton*>(chooser->widget);
  const QList<QAction*> actions = button->menu()->actions();
  for (int i = 0; i < actions.size(); i++) {
    actions[i]->setChecked(i == chooser->chosen && actions[i]->isEnabled());
  }
}

void ui_chooser_set_entry_enabled(Object chooser, int index, int enabled) {
  if (chooser == nullptr || chooser->kind != kChooser) return;
  if (index < 0 || index >= chooser->entries) return;
  auto* button = static_cast<QToolButton*>(chooser->widget);
  QAction* action = button->menu()->actions().value(index);
  action->setEnabled(enabled != 0);
  // A disabled entry shows no tick, also when it is the one chosen: the
  // tick would say it is used.
  action->setChecked(enabled != 0 && index == chooser->chosen);
}

int ui_chooser_entry_enabled(Object chooser, int index) {
  if (chooser == nullptr || chooser->kind != kChooser) return 0;
  if (index < 0 || index >= chooser->entries) return 0;
  auto* button = static_cast<QToolButton*>(chooser->widget);
  return button->menu()->actions().value(index)->isEnabled() ? 1 : 0;
}

int ui_listview_selected(Object listview) {
  if (listview == nullptr || listview->kind != kListView) return -1;
  auto* tree = static_cast<QTreeWidget*>(listview->widget);
  const QList<QTreeWidgetItem*> selected = tree->selectedItems();
  if (selected.isEmpty()) return -1;
  return tree->indexOfTopLevelItem(selected.first());
}

void ui_listview_clear_selection(Object listview) {
  if (listview == nullptr || listview->kind != kListView) return;
  listview->quiet = true;
  static_cast<QTreeWidget*>(listview->widget)->clearSelection();
  listview->quiet = false;
}

void ui_listview_select(Object listview, int index) {
  if (listview == nullptr || listview->kind != kListView) return;
  auto* tree = static_cast<QTreeWidget*>(listview->widget);
  QTreeWidgetItem* item = tree->topLevelItem(index);
  if (item == nullptr) return;
  tree->setCurrentItem(item);
  item->setSelected(true);
}

void ui_listview_detach(Object listview) {
  if (listview == nullptr || listview->kind != kListView) return;
  fill_view(listview, nullptr);
}

void ui_listview_attach(Object listview, UiList* list) {
  if (listview == nullptr || listview->kind != kListView) return;
  fill_view(listview, list);
  if (listview->window != nullptr) changed();
}

void ui_show_path_tooltip(Object field) {
  if (field == nullptr) return;
  auto* edit = qobject_cast<QLineEdit*>(field->widget);
  if (edit == nullptr) return;
  auto update = [edit](const QString& text) {
    std::string host;
    if (platform_resolve(text.toUtf8().constData(), host)) {
      edit->setToolTip(QString("Pages are stored in %1").arg(QString::fromStdString(host)));
    } else {
      edit->setToolTip("This directory cannot be used");
    }
  };
  QObject::connect(edit, &QLineEdit::textChanged, update);
  update(edit->text());
}

void ui_gauge_set(Object gauge, int level, const char* text) {
  if (gauge == nullptr || gauge->kind != kGauge) return;
  auto* bar = static_cast<QProgressBar*>(gauge->widget);
  // A level above the range shows as full.
  bar->setValue(std::clamp(level, bar->minimum(), bar->maximum()));
  bar->setFormat(QString::fromUtf8(text != nullptr ? text : ""));
  // A screen reader reads the text as the gauge's description.
  bar->setAccessibleDescription(bar->format());
}

int ui_button_clicked(Object button) {
  if (button == nullptr) return 0;
  bool down = false;
  if (auto* b = qobject_cast<QAbstractButton*>(button->widget)) down = b->isDown();
  int result = (button->clicked || down) ? 1 : 0;
  button->clicked = false;
  return result;
}

void ui_button_set_stop(Object button, int active) {
  if (button == nullptr) return;
  button->stop = active != 0;
}

void ui_button_press(Object button) {
  if (button == nullptr) return;
  if (auto* b = qobject_cast<QAbstractButton*>(button->widget)) b->click();
}

void ui_button_set_shortcut(Object button, const char* keys) {
  if (button == nullptr) return;
  if (auto* b = qobject_cast<QAbstractButton*>(button->widget)) {
    b->setShortcut(QKeySequence(QString::fromUtf8(keys)));
  }
}

int ui_checkbox_get(Object checkbox) {
  if (checkbox == nullptr || checkbox->kind != kCheckbox) return -1;
  return static_cast<QCheckBox*>(checkbox->widget)->isChecked() ? 1 : 0;
}

void ui_checkbox_set(Object checkbox, int checked) {
  if (checkbox == nullptr || checkbox->kind != kCheckbox) return;
  static_cast<QCheckBox*>(checkbox->widget)->setChecked(checked != 0);
}

// ---------------------------------------------------------------------------
// 5. Windows and events

Object ui_window_new(const char* title, int width, int height, int iconify,
                     const char* icon_path, Object content) {
  if (g_app == nullptr) return nullptr;
  auto* object = new UiObject(kWindow);
  object->main = iconify != 0;
  auto* window = new QuilletWindow(object);
  window->setWindowTitle(QString::fromUtf8(title));
  set_name(window, nullptr, window->windowTitle());
  // Only the frame buttons the window really has: close, and for a window
  // that can be iconified, minimise and maximise.
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (iconify) flags |= Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;
  window->setWindowFlags(flags);
  if (icon_path != nullptr) {
    std::string file;
    if (platform_resolve(icon_path, file)) object->icon = QIcon(QString::fromStdString(file));
    if (!object->icon.isNull()) window->setWindowIcon(object->icon);
  }
  auto* box = new QVBoxLayout(window);
  box->setContentsMargins(0, 0, 0, 0);
  if (content != nullptr) {
    box->addWidget(content->widget);
    object->children.push_back(content);
    attach_to_window(content, object);
  }
  g_windows.push_back(object);
  window->resize(width, height);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    window->move(area.center() - QPoint(width / 2, height / 2));
  }
  object->widget = window;
  return object;
}

void ui_window_set_transient(Object window, Object parent) {
  if (window == nullptr || parent == nullptr || window == parent) return;
  // The window manager is told only for a dialog (Qt sets WM_TRANSIENT_FOR
  // for that type alone); the frame keeps the title and close button.
  QWidget* widget = window->widget;
  widget->setWindowFlags((widget->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
  window->transient_for = parent;
}

int ui_window_open(Object window) {
  if (window == nullptr) return 0;
  if (window->transient_for != nullptr) {
    // Both native windows must exist for the link; the parent's is made
    // here if it has never been shown.
    window->transient_for->widget->winId();
    window->widget->winId();
    window->widget->windowHandle()->setTransientParent(window->transient_for->widget->windowHandle());
  }
  window->widget->show();
  window->widget->raise();
  window->widget->activateWindow();
  return window->widget->isVisible() ? 1 : 0;
}

void ui_window_close(Object window) {
  if (window == nullptr) return;
  if (window->tray != nullptr) window->tray->hide();
  window->widget->hide();
}

int ui_window_iconify(Object window) {
  if (window == nullptr) return 0;
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    if (window->tray == nullptr) {
      QIcon icon = window->icon.isNull() ? window->widget->style()->standardIcon(QStyle::SP_DesktopIcon)
                                         : window->icon;
      window->tray = new QSystemTrayIcon(icon);
      window->tray->setToolTip(window->widget->windowTitle());
      QObject::connect(window->tray, &QSystemTrayIcon::activated, [window](auto reason) {
        if (reason != QSystemTrayIcon::Context) post(window, kUiEventReopen, 0);
      });
    }
    window->widget->hide();
    window->tray->show();
  } else if (!window->widget->isMinimized()) {
    window->widget->showMinimized();
  }
  window->iconified = true;
  return 1;
}

int ui_window_reopen(Object window) {
  if (window == nullptr) return 0;
  if (window->tray != nullptr) {
    window->tray->hide();
    delete window->tray;
    window->tray = nullptr;
  }
  window->iconified = false;
  window->widget->showNormal();
  window->widget->raise();
  window->widget->activateWindow();
  return window->widget->isVisible() ? 1 : 0;
}

void ui_window_dispose(Object window) {
  if (window == nullptr) return;
  delete window->tray;
  window->tray = nullptr;
  g_windows.erase(std::remove(g_windows.begin(), g_windows.end(), window), g_windows.end());
  if (g_waiting == window) g_waiting = nullptr;
  for (UiObject* other : g_windows) {
    if (other->transient_for == window) other->transient_for = nullptr;
  }
  delete window->widget;  // deletes every control widget inside
  dispose_tree(window);
}

void ui_window_escape_closes(Object window, int on) {
  if (window != nullptr) window->escape_closes = on != 0;
}

int ui_wait(Object window) {
  UiObject* outer = g_waiting;
  bool outer_pump = g_in_pump;
  g_waiting = window;
  g_in_pump = false;
  int result = 0;
  while (true) {
    if (window != nullptr && !window->queue.empty()) result |= kUiWaitEvents;
    if (platform_break_pending()) result |= kUiWaitBreak;
    if (result != 0 || g_app == nullptr) break;
    QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    platform_note_turn();
  }
  g_waiting = outer;
  g_in_pump = outer_pump;
  return result;
}

int ui_next_event(Object window, UiEvent* event) {
  if (window == nullptr || window->queue.empty()) return 0;
  *event = window->queue.front();
  window->queue.pop_front();
  return 1;
}

int ui_close_queued(Object window) {
  if (window == nullptr) return 0;
  for (const UiEvent& event : window->queue) {
    if (event.kind == kUiEventClose) return 1;
  }
  return 0;
}

void ui_pump() {
  if (g_app == nullptr) return;
  bool outer = g_in_pump;
  g_in_pump = true;
  QApplication::processEvents(QEventLoop::AllEvents);
  g_in_pump = outer;
}

// ---------------------------------------------------------------------------
// 6. Requesters

int ui_message(const char* title, const char* text) {
  if (g_app == nullptr || platform_end_requested()) {
    fputs(text, stderr);
    size_t n = strlen(text);
    if (n == 0 || text[n - 1] != '\n') fputc('\n', stderr);
    return 0;
  }
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(title), QString::fromUtf8(text),
                  QMessageBox::NoButton, nullptr);
  box.setTextFormat(Qt::PlainText);
  box.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                     Qt::WindowCloseButtonHint);
  QPushButton* ok = box.addButton("&Ok", QMessageBox::AcceptRole);
  box.setDefaultButton(ok);
  box.setEscapeButton(ok);
  box.exec();
  return 1;
}

int ui_directory(const char* start_dir, char* out, size_t out_size) {
  if (g_app == nullptr || platform_end_requested()) return 0;
  QFileDialog dialog(nullptr, "Choose directory", QString::fromUtf8(start_dir));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return 0;
  std::string chosen = dialog.selectedFiles().first().toStdString();
  if (chosen.size() + 1 > out_size) return 0;
  memcpy(out, chosen.c_str(), chosen.size() + 1);
  return 1;
}

// ---------------------------------------------------------------------------
// 7. Ending and changes

void ui_set_end_hook(void (*hook)()) { g_end_hook = hook; }

void ui_set_change_hook(void (*hook)()) { g_change_hook = hook; }

void ui_changed() { changed(); }
