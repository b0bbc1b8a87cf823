/*
 * Turns the volume controller's state into a path and a status word and shows them in two labels.
 * The choice of words sits in the static texts(), which needs only a state and a mount point, so
 * it can be called without a widget. The constructor runs refresh() once and connects it to the
 * controller's changed() signal, and shown() reads back what the last refresh put in the labels.
 */
#include "Settings/Panes/StreamingVolumeRow.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Brand/Colors.h"
#include "Kit/Label.h"

namespace hc::app {

using Kind = VolumeController::State::Kind;

StreamingVolumeRow::Texts StreamingVolumeRow::texts(const VolumeController::State& state,
                                                    const QString& mountPoint) {
    switch (state.kind) {
        // Only here does the path come from state.text; the other kinds show the mountPoint
        // argument. "/mnt/disk//" loses both slashes and becomes "/mnt/disk", while "/" stays as
        // it is because the loop stops at one character.
        case Kind::mounted: {
            // The mount point as a folder's path: no trailing slash.
            QString path = QString::fromStdString(state.text);
            while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
            return {path, QStringLiteral("Mounted")};
        }
        case Kind::failed:
            return {mountPoint, QStringLiteral("Couldn't mount")};
        // Any kind besides mounted and failed ends here, so a kind added later reads "Not mounted"
        // until it gets its own case.
        default:
            return {mountPoint, QStringLiteral("Not mounted")};
    }
}

StreamingVolumeRow::StreamingVolumeRow(VolumeController& volume, QWidget* parent)
    : QWidget(parent),
      volume_(volume),
      path_(new Label(QString(), 11.5, QFont::Normal, Label::Tone::secondary)),
      status_(new Label(QString(), 12, QFont::Normal, Label::Tone::secondary)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(12);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    lines->addWidget(new Label(QStringLiteral("Disk"), 13));
    lines->addWidget(path_);
    layout->addLayout(lines, 1);
    layout->addWidget(status_, 0, Qt::AlignVCenter);
    // The row keeps a reference to the controller and does not own it, so the controller must
    // outlive the row. With the row as receiver, the connection ends when the row is destroyed.
    connect(&volume_, &VolumeController::changed, this, &StreamingVolumeRow::refresh);
    refresh();
}

StreamingVolumeRow::Texts StreamingVolumeRow::shown() const {
    return {path_->text(), status_->text()};
}

void StreamingVolumeRow::refresh() {
    const Texts now = texts(volume_.state(), QString::fromStdString(volume_.mountPoint()));
    path_->setText(now.path);
    status_->setText(now.status);
}

void StreamingVolumeRow::paintEvent(QPaintEvent*) {
    // A hairline along the top edge, inset 12 from each side.
    QPainter painter(this);
    // Drawn without a condition: renumberRows() skips this widget because it is not a SettingsRow,
    // so the row is meant for a place below another one.
    painter.fillRect(QRectF(12, 0, width() - 24, 1), Brand::hairline.in(palette()));
}

}  // namespace hc::app
