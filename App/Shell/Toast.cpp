/*
 * Places, shows and fades a single message window. ToastController::show builds the window on the
 * first message, sizes it to the text, asks place() for a position, fades it in and starts the
 * timer whose timeout fades it out. place() rests on centredLeft, anchorAtBottom and
 * topBesideAnchor, which work on plain rectangles and touch no window. Later toasts reuse the same
 * window and animation pointer, so the message must be set before the position is computed.
 */
#include "Shell/Toast.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Shell/Fade.h"

namespace hc::app {

namespace {
constexpr int maxTextWidth = 300;
}

int centredLeft(QRect anchor, int width) {
    // Flooring rounds half pixels to the left on screens with negative coordinates too: an anchor
    // at -100, 25 wide, with a box of 200 gives -187.5 and so -188, where a plain cast would give
    // -187.
    return static_cast<int>(std::floor(anchor.x() + anchor.width() / 2.0 - width / 2.0));
}

bool anchorAtBottom(QRect anchor, QRect area) {
    return anchor.y() + anchor.height() / 2.0 > area.y() + area.height() / 2.0;
}

int topBesideAnchor(std::optional<QRect> anchor, int height, QRect area, int gap) {
    int top = area.top() + gap;
    if (anchor) {
        // A negative height counts as 0, so the bottom never lies above the anchor's own top.
        const int anchorBottom = anchor->y() + std::max(anchor->height(), 0);
        // QRect::bottom() is the last row inside, hence the + 1 for the edge. With an area 0 to
        // 1040, an icon at 1048 in the bar below it, height 60 and gap 8, the top is min(1048,
        // 1040) - 8 - 60 = 972.
        top = anchorAtBottom(*anchor, area)
                  ? std::min(anchor->y(), area.bottom() + 1) - gap - height
                  : std::max(anchorBottom, area.top()) + gap;
    }
    return std::max(area.top(), std::min(top, area.bottom() + 1 - height));
}

ToastWindow::ToastWindow()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput),
      label_(new QLabel(this)),
      corners_(new RoundedCorners(*this, 12)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Halcyra"));
    // Messages carry names from outside senders: never rich text.
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    QFont font = label_->font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    label_->setFont(font);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->addWidget(label_);
}

void ToastWindow::setMessage(const QString& text) {
    label_->setText(text);
    // Width follows the text up to 300; height follows the wrapped text.
    const QFontMetrics metrics(label_->font());
    // The huge rectangle keeps the text from wrapping, so this is the width of its longest line.
    const int natural = metrics.boundingRect(QRect(0, 0, 100000, 100000), 0, text).width() + 1;
    const int width = std::min(natural, maxTextWidth);
    label_->setFixedWidth(width);
    label_->setFixedHeight(label_->heightForWidth(width));
    // Takes in the label and margins at once, because show() reads the window's size before it is
    // on screen.
    adjustSize();
}

void ToastWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset puts the 1 wide border on whole pixels, so it stays sharp and inside
    // the window.
    const QPainterPath shape = corners_->outline(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    QColor fill = palette().color(QPalette::Window);
    if (corners_->cut()) {
        // Nothing shows through without a compositor: opaque to the edges.
        painter.fillRect(rect(), fill);
    } else {
        fill.setAlphaF(0.94);
        painter.fillPath(shape, fill);
    }
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.08);
    painter.setPen(QPen(border, 1));
    painter.drawPath(shape);
}

ToastController::ToastController(QObject* parent) : QObject(parent) {
    hide_.setSingleShot(true);
    connect(&hide_, &QTimer::timeout, this, [this] {
        if (!window_) return;
        fade(0, 300);
    });
}

ToastController::~ToastController() {
    // The window has no parent, so nothing else deletes it.
    delete window_;
}

QPoint ToastController::place(QSize size, std::optional<QRect> anchor, QRect area,
                              std::optional<QRect> avoid) {
    constexpr int gap = 8;
    const int w = size.width();
    // Without an anchor the right margin is 16: in an area 1920 wide a toast of 200 starts at
    // 1704.
    int x = anchor ? centredLeft(*anchor, w) : area.right() + 1 - w - 2 * gap;
    if (x <= area.left() + gap) x = area.left() + gap;
    // The right side is held last, so a toast too wide for the area runs out on the left.
    x = std::min(x, area.right() + 1 - w - gap);
    const QPoint under(x, topBesideAnchor(anchor, size.height(), area, gap));
    if (!avoid || !QRect(under, size).intersects(*avoid)) return under;
    // Beside the panel at the same height (left, where the screen has room),
    // else on its far side from the anchor, else to its right.
    if (avoid->left() - gap - w >= area.left()) return {avoid->left() - gap - w, under.y()};
    if (anchor && anchorAtBottom(*anchor, area)) {
        if (avoid->top() - gap - size.height() >= area.top())
            return {x, avoid->top() - gap - size.height()};
    } else if (avoid->bottom() + 1 + gap + size.height() <= area.bottom() + 1) {
        return {x, avoid->bottom() + 1 + gap};
    }
    // Held to the area's right edge, even if it then overlaps `avoid`.
    return {std::min(avoid->right() + 1 + gap, area.right() + 1 - w), under.y()};
}

void ToastController::show(const QString& message, std::optional<QRect> anchor,
                           std::optional<QRect> avoid) {
    if (!window_) window_ = new ToastWindow();
    window_->setMessage(message);
    QScreen* screen = anchor ? QGuiApplication::screenAt(anchor->center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    window_->move(place(window_->size(), anchor, area, avoid));
    // A fade-out under way stops, so the new toast stays.
    if (animation_) animation_->stop();
    // Opacity goes to 0 before the window shows, or it would flash at full strength.
    window_->setWindowOpacity(0);
    window_->show();
    window_->raise();
    fade(1, 150);
    // The time counts from the start of the fade-in, so 150 of the 2800 ms pass while it appears.
    hide_.start(hideAfter_);
}

void ToastController::fade(double to, int ms) {
    fadeWindow(window_, to, ms, to == 0, animation_);
}

}  // namespace hc::app
