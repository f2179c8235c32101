// The preview pane (see preview.h): a widget that paints its picture
// fitted and centred, and the dragged rectangle over it.

#include "ui/preview.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ui/thumbs.h"
#include "ui/toolkit_qt.h"

namespace {

constexpr int kPaneMinHeight = 180;  // as the page view beside it
// The picture's longer side as read: twice the pane's longer side (room to
// grow with the window), at least this much. A JPEG is decoded at the DCT
// scale that gives it, which costs a fraction of a whole decode.
constexpr int kPictureMinSide = 512;
constexpr int kDragMin = 3;          // pixels a drag must cover each way to count

class PreviewPane : public QWidget {
 public:
  PreviewPane() {
    setMinimumHeight(kPaneMinHeight);
    setCursor(Qt::CrossCursor);
  }
  void set_handle(Object self) { self_ = self; }

  void show_image(const QImage& image) {
    image_ = image;
    shown_ = QPixmap();
    has_rect_ = false;
    update();
  }
  bool has_image() const { return !image_.isNull(); }
  bool dragged(double* x0, double* y0, double* x1, double* y1) const {
    if (!has_rect_) return false;
    *x0 = std::min(a_.x(), b_.x());
    *y0 = std::min(a_.y(), b_.y());
    *x1 = std::max(a_.x(), b_.x());
    *y1 = std::max(a_.y(), b_.y());
    return true;
  }
  void set_rect(bool set, QPointF a, QPointF b) {
    has_rect_ = set;
    a_ = a;
    b_ = b;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    if (image_.isNull()) return;
    QRectF frame = picture_frame();
    // Scaled once for the pane's size, not at every paint.
    if (shown_.size() != frame.size().toSize()) {
      shown_ = QPixmap::fromImage(
          image_.scaled(frame.size().toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    painter.drawPixmap(frame.topLeft(), shown_);
    if (!has_rect_) return;
    QRectF area(to_widget(a_), to_widget(b_));
    painter.setPen(QPen(QColor(0, 120, 215), 2));
    painter.setBrush(QColor(0, 120, 215, 48));
    painter.drawRect(area.normalized());
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (image_.isNull() || event->button() != Qt::LeftButton) return;
    dragging_ = true;
    press_ = event->position();
    drag_from_ = to_picture(press_);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!dragging_) return;
    set_rect(true, drag_from_, to_picture(event->position()));
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (!dragging_ || event->button() != Qt::LeftButton) return;
    dragging_ = false;
    QPointF moved = event->position() - press_;
    if (std::abs(moved.x()) < kDragMin || std::abs(moved.y()) < kDragMin) {
      update();
      return;  // a click, not a drag: the rectangle stays as it was
    }
    set_rect(true, drag_from_, to_picture(event->position()));
    ui_post_release(self_);
  }

 private:
  // Where the picture is painted: fitted into the pane, centred.
  QRectF picture_frame() const {
    QSizeF size = QSizeF(image_.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  }
  QPointF to_picture(QPointF at) const {
    QRectF frame = picture_frame();
    double x = (at.x() - frame.left()) / frame.width();
    double y = (at.y() - frame.top()) / frame.height();
    return QPointF(std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0));
  }
  QPointF to_widget(QPointF fraction) const {
    QRectF frame = picture_frame();
    return QPointF(frame.left() + fraction.x() * frame.width(), frame.top() + fraction.y() * frame.height());
  }

  Object self_ = nullptr;  // the pane's handle, made after the widget
  QImage image_;         // the picture, null while none
  QPixmap shown_;        // the picture at the size it is painted, null until painted
  bool has_rect_ = false;
  QPointF a_, b_;        // the rectangle's corners, fractions of the picture
  bool dragging_ = false;
  QPointF press_;        // where the drag began, pixels
  QPointF drag_from_;    // and as a fraction
};

PreviewPane* pane_of(Object pane) { return static_cast<PreviewPane*>(ui_widget_of(pane)); }

void say(char* why, int why_size, const QString& text) {
  if (why != nullptr && why_size > 0) snprintf(why, static_cast<size_t>(why_size), "%s", text.toUtf8().constData());
}

}  // namespace

Object ui_preview_new(int id, const char* name, const char* tooltip) {
  auto* pane = new PreviewPane;
  pane->setAccessibleName(QString::fromUtf8(name));
  pane->setToolTip(QString::fromUtf8(tooltip));
  Object handle = ui_wrap_widget(pane, id);
  pane->set_handle(handle);
  return handle;
}

int ui_preview_show_file(Object pane, const char* path, char* why, int why_size) {
  if (pane == nullptr || path == nullptr) return 0;
  size_t n = strlen(path);
  bool pdf = n >= 4 && strcasecmp(path + n - 4, ".pdf") == 0;
  QImage image;
  QString reason;
  QWidget* widget = ui_widget_of(pane);
  int side = std::max(kPictureMinSide, 2 * std::max(widget->width(), widget->height()));
  if (pdf) {
    thumb_pdf_pages(path, side, [&image](int index, int, const QImage& page) {
      if (index == 0) image = page;
    }, &reason);
  } else {
    image = thumb_jpeg(path, side, &reason);
  }
  pane_of(pane)->show_image(image);
  pane_of(pane)->repaint();  // painted at once, as every setter paints: the job goes on meanwhile
  if (image.isNull()) say(why, why_size, reason.isEmpty() ? QString("the page cannot be read") : reason);
  return image.isNull() ? 0 : 1;
}

void ui_preview_clear(Object pane) {
  if (pane != nullptr) pane_of(pane)->show_image(QImage());
}

int ui_preview_has_picture(Object pane) { return pane != nullptr && pane_of(pane)->has_image() ? 1 : 0; }

int ui_preview_rect(Object pane, double* x0, double* y0, double* x1, double* y1) {
  return pane != nullptr && pane_of(pane)->dragged(x0, y0, x1, y1) ? 1 : 0;
}

void ui_preview_set_rect(Object pane, int set, double x0, double y0, double x1, double y1) {
  if (pane != nullptr) pane_of(pane)->set_rect(set != 0, QPointF(x0, y0), QPointF(x1, y1));
}
