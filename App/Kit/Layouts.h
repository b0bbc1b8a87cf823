#pragma once

// Emptying a layout whose widgets may still be handling an event: one of them
// may be the sender of the signal that asked for the emptying (a button's
// click, a switch's toggle), so none is deleted while that runs.

class QHBoxLayout;
class QLayout;
class QVBoxLayout;
class QWidget;

namespace hc::app {

// A column (or row) of items `spacing` apart on `owner`, with no margins but
// `top` above.
QVBoxLayout* column(QWidget* owner, int spacing, int top = 0);
QHBoxLayout* row(QWidget* owner, int spacing);

// Takes `widget` out of its parent at once and deletes it once control is
// back in the event loop.
void discard(QWidget* widget);
// Removes every item of `layout` and of the layouts in it; their widgets are
// discarded.
void clearLayout(QLayout* layout);

}  // namespace hc::app
