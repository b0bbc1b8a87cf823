#include "Shell/PanelWindow.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

#include "Shell/X11.h"

namespace hc::app {

namespace {
QList<QUrl> fileUrls(const QMimeData* data) {
    QList<QUrl> files;
    if (!data || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) files << url;
    }
    return files;
}
}  // namespace

PanelWindow::PanelWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      corners_(new RoundedCorners(*this, 16)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Halcyra"));
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    resize(width, 520);
}

void PanelWindow::setContent(QWidget* content) {
    if (content_) content_->deleteLater();
    content_ = content;
    content_->setParent(this);
    static_cast<QVBoxLayout*>(layout())->addWidget(content_, 0, Qt::AlignTop);
}

int PanelWindow::contentHeight() const {
    if (!content_) return 520;
    return content_->hasHeightForWidth() ? content_->heightForWidth(width)
                                         : content_->sizeHint().height();
}

void PanelWindow::followContentHeight() {
    const int h = contentHeight();
    if (!isVisible() || h <= 0 || std::abs(height() - h) <= 0) return;
    setGeometry(x(), bottomFixed_ ? y() + height() - h : y(), width, h);
}

bool PanelWindow::event(QEvent* event) {
    // The content asked for a new layout: its height may have changed.
    if (event->type() == QEvent::LayoutRequest) {
        const bool handled = QWidget::event(event);
        followContentHeight();
        return handled;
    }
    return QWidget::event(event);
}

void PanelWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) focusedSinceShown_ = false;
    // The content reports its height once it is on screen, as it does after
    // every change of its layout.
    QMetaObject::invokeMethod(this, &PanelWindow::followContentHeight, Qt::QueuedConnection);
}

void PanelWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        emit escaped();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool PanelWindow::nativeEvent(const QByteArray& type, void* message, qintptr* result) {
    // The server gave the panel the input focus (a focus that only follows
    // the pointer is not it).
    if (type == "xcb_generic_event_t") {
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_FOCUS_IN &&
            reinterpret_cast<xcb_focus_in_event_t*>(event)->detail != XCB_NOTIFY_DETAIL_POINTER) {
            focusedSinceShown_ = true;
        }
    }
    return QWidget::nativeEvent(type, message, result);
}

void PanelWindow::changeEvent(QEvent* event) {
    // Qt reports the loss of focus of a window it hid a little later (it
    // waits for a focus that may come back), so the report of an earlier
    // opening's loss may arrive after the panel opened again: before the
    // server gave the new opening the focus, or while the server's focus is
    // on it. Neither closes the panel; on X only a loss of the focus this
    // opening was given does.
    if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) {
        const bool stale = x11Connection() && (!focusedSinceShown_ ||
                                               x11FocusIsOn(static_cast<xcb_window_t>(winId())));
        if (!stale) emit deactivated();
    }
    QWidget::changeEvent(event);
}

void PanelWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor fill = palette().color(QPalette::Window);
    if (corners_->cut()) return painter.fillRect(rect(), fill);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(corners_->outline(QRectF(rect())), fill);
}

void PanelWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (fileUrls(event->mimeData()).isEmpty()) return event->ignore();
    emit dropHover(true);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void PanelWindow::dragLeaveEvent(QDragLeaveEvent*) {
    emit dropHover(false);
}

void PanelWindow::dropEvent(QDropEvent* event) {
    emit dropHover(false);
    const QList<QUrl> files = fileUrls(event->mimeData());
    if (files.isEmpty()) return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
    emit filesDropped(files);
}

}  // namespace hc::app
