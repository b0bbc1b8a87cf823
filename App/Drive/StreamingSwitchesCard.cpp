/*
 * Shows the system's mount switches as read-only rows and, below them, one status line. The
 * constructor builds the fixed frame once; after that the controller's changed signal drives
 * rebuild(), which throws the rows and the status icon away and makes them anew from the
 * controller's present state, so no row has to be kept in step by itself. Static helpers turn a
 * state into its text and symbol name without touching a widget, and an empty symbol name stands
 * for a spinner.
 */
#include "Drive/StreamingSwitchesCard.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Brand/AppIconView.h"
#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Brand/Spinner.h"
#include "Kit/Label.h"
#include "Kit/Layouts.h"
#include "Kit/PaneKit.h"
#include "Kit/RoundedBox.h"
#include "Kit/Switch.h"

namespace hc::app {

using Kind = VolumeController::State::Kind;

const StreamingSwitchesCard::SwitchRowText StreamingSwitchesCard::fuseRow{
    QStringLiteral("FUSE \u203A /dev/fuse"), QStringLiteral("Puts your files in Files")};
const StreamingSwitchesCard::SwitchRowText StreamingSwitchesCard::helperRow{
    QStringLiteral("systemd \u203A halcyra-mount-helper.socket"),
    QStringLiteral("Sets up the disk in /Volumes")};

namespace {

// A widget that draws a 1-point hairline along its top edge, full width.
class RuledTop : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    // The colour is looked up at each paint, so the line follows a change of palette.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRectF(0, 0, width(), 1), Brand::hairline.in(palette()));
    }
};

}  // namespace

// rowsLayout_ is built on rows_, so rows_ has to be declared first in the class. rows_ and status_
// start without a parent; adding them to the outer layout gives them one. rebuild() comes last
// because it needs both inner layouts in place.
StreamingSwitchesCard::StreamingSwitchesCard(VolumeController& volume, QWidget* parent)
    : QWidget(parent),
      volume_(volume),
      rows_(new RoundedBox(12, Brand::subtleFill)),
      rowsLayout_(new QVBoxLayout(rows_)),
      status_(new QWidget),
      statusText_(new Label({}, 13)) {
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);

    QHBoxLayout* statusLayout = hc::app::row(status_, 8);
    statusLayout->addWidget(statusText_, 1, Qt::AlignTop);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(rows_);
    layout->addSpacing(14);
    layout->addWidget(status_);

    connect(&volume_, &VolumeController::changed, this, &StreamingSwitchesCard::rebuild);
    rebuild();
}

bool StreamingSwitchesCard::twoSwitchForm(const VolumeController& volume) {
    return volume.helperPathApplies();
}

QString StreamingSwitchesCard::statusText(const VolumeController::State& state, bool twoSwitches) {
    switch (state.kind) {
        case Kind::mounted:
            return QStringLiteral("Halcyra is mounted.");
        case Kind::failed:
            return QString::fromStdString(state.text);
        case Kind::mounting:
            return QStringLiteral("Mounting");
        // The remaining kinds are listed instead of using a default, so a compiler can warn when a
        // new one is added. They share the waiting text: needsHelper with two switches gives
        // "Waiting for the switches".
        case Kind::unknown:
        case Kind::needsExtension:
        case Kind::needsHelper:
        case Kind::unmounting:
            break;
    }
    return twoSwitches ? QStringLiteral("Waiting for the switches")
                       : QStringLiteral("Waiting for the switch");
}

QString StreamingSwitchesCard::statusSymbol(const VolumeController::State& state) {
    if (state.kind == Kind::mounted) return QStringLiteral("checkmark.circle.fill");
    if (state.kind == Kind::failed) return QStringLiteral("exclamationmark.triangle.fill");
    return {};
}

// The first row has nothing above it to be parted from; a later row draws a hairline along its
// top. The row is returned without a parent and gets one when the caller adds it to a layout.
QWidget* StreamingSwitchesCard::switchRow(const QString& place, const QString& detail, bool on,
                                          bool first) {
    QWidget* row = first ? new QWidget : new RuledTop;
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The place: a gear and the path of the setting.
    auto* header = new QWidget;
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 10, 12, 8);
    headerLayout->setSpacing(6);
    headerLayout->addWidget(new PaneKit::Symbol(QStringLiteral("gearshape"), 11), 0,
                            Qt::AlignVCenter);
    headerLayout->addWidget(new Label(place, 11.5, QFont::DemiBold, Label::Tone::secondary), 1);
    layout->addWidget(header);

    // The application line: icon, name and what the switch does, the switch.
    auto* app = new RuledTop;
    auto* appLayout = new QHBoxLayout(app);
    appLayout->setContentsMargins(12, 10, 12, 10);
    appLayout->setSpacing(10);
    appLayout->addWidget(new AppIconView(26), 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    lines->addWidget(new Label(QStringLiteral("Halcyra"), 13));
    lines->addWidget(new Label(detail, 11.5, QFont::Normal, Label::Tone::secondary));
    appLayout->addLayout(lines, 1);
    auto* toggle = new Switch;
    toggle->setText(place);
    toggle->setChecked(on);
    // It mirrors the system's state: the pointer changes nothing.
    toggle->setReadOnly(true);
    appLayout->addWidget(toggle, 0, Qt::AlignVCenter);
    layout->addWidget(app);
    return row;
}

QString StreamingSwitchesCard::shownStatus() const {
    return statusText_->text();
}

// Runs in full on each change signal, even when nothing shown differs. The label statusText_ is
// kept and only given new values; shownStatus() reads from it.
void StreamingSwitchesCard::rebuild() {
    const bool two = twoSwitchForm(volume_);
    clearLayout(rowsLayout_);
    // Only a value equal to true turns the first switch on, and only the enabled status the
    // second; other answers show as off.
    rowsLayout_->addWidget(
        switchRow(fuseRow.place, fuseRow.detail, volume_.extensionEnabled() == true, true));
    if (two) {
        rowsLayout_->addWidget(
            switchRow(helperRow.place, helperRow.detail,
                      volume_.helperStatus() == VolumeController::HelperStatus::enabled, false));
    }

    const VolumeController::State& state = volume_.state();
    // Deleting a widget takes it out of its layout, so the old icon leaves no gap and the new one
    // can go in at index 0, before the text.
    delete statusIcon_;
    const QString symbol = statusSymbol(state);
    if (symbol.isEmpty()) {
        statusIcon_ = new Spinner;
    } else {
        auto* icon = new PaneKit::Symbol(symbol, 13);
        if (state.isMounted())
            icon->setColor(Brand::accentText);
        else
            icon->setColor(Brand::warningOrange);
        statusIcon_ = icon;
    }
    // The cast holds because the constructor gave status_ a horizontal layout through row().
    static_cast<QHBoxLayout*>(status_->layout())->insertWidget(0, statusIcon_, 0, Qt::AlignTop);

    // A failure's message wraps onto at most four lines at 12 points; the
    // other lines are one line at 13.
    statusText_->setFont(BrandFont::system(state.isFailed() ? 12 : 13));
    statusText_->setMaxLines(state.isFailed() ? 4 : 1);
    statusText_->setTone(state.isMounted() ? Label::Tone::primary : Label::Tone::secondary);
    statusText_->setText(statusText(state, two));
}

}  // namespace hc::app
