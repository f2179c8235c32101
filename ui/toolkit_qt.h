// The toolkit's handles for the other modules of ui/ that make Qt widgets
// of their own (the page view): never included outside ui/.
#pragma once

#include "ui/toolkit.h"

class QWidget;

// A handle that owns `widget` (a control made by the caller) and reports
// `id`; it joins a group and a window as any control does.
Object ui_wrap_widget(QWidget* widget, int id);

// The control's widget, or nullptr.
QWidget* ui_widget_of(Object control);

// Queues the control's release event (its id) in its window, as a click
// on a button does; nothing while the control has no window.
void ui_post_release(Object control);
