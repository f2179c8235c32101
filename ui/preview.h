// The preview: the picture of the whole flatbed that Preview fetched,
// fitted into the pane with its proportions kept, and the rectangle the
// user drags on it (the area a Scan of the flatbed sends).
//
// A drag with the left button draws the rectangle; when it is released
// with some width and height the pane reports its id. The rectangle is
// given and read as fractions of the picture's width and height (0..1).
#pragma once

#include "ui/toolkit.h"

// Makes the pane (accessible name `name`, tooltip `tooltip`), reporting
// `id` when a rectangle was drawn; empty until a picture is shown.
Object ui_preview_new(int id, const char* name, const char* tooltip);

// Shows the page file at `path` (a host path; ".pdf" in any letter case
// is a PDF, whose first page is shown, anything else a JPEG), read whole
// before the call returns, in place of the picture before it. 1 when
// shown; 0 when it cannot be read (the pane is then empty, and `why`
// says why).
int ui_preview_show_file(Object pane, const char* path, char* why, int why_size);

// Empties the pane: no picture and no rectangle.
void ui_preview_clear(Object pane);

// 1 while the pane shows a picture.
int ui_preview_has_picture(Object pane);

// The rectangle drawn: 1 and its corners as fractions of the picture,
// left and top first; 0 when there is none.
int ui_preview_rect(Object pane, double* x0, double* y0, double* x1, double* y1);

// Draws the rectangle of the given fractions (as the user would), or none
// when `set` is 0; reports nothing.
void ui_preview_set_rect(Object pane, int set, double x0, double y0, double x1, double y1);
