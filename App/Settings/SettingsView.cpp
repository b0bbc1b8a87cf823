/*
 * Builds the window's layout once, then swaps the pane inside it. A sidebar click or a caller
 * reaches setPane(), which updates the sidebar, clears the message and has buildContent() ask the
 * pane's factory for a new widget. Panes change shared state through the setters here, which
 * answer with stateChanged. Edited settings travel from a binding through writeSettings() to the
 * model and then the store, and a failed save comes back through setMessage().
 */
#include "Settings/SettingsView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Kit/OverlayScrollBar.h"
#include "Settings/SettingsPanes.h"
#include "Settings/SettingsSidebar.h"

namespace hc::app {

namespace {

// The 1-point line between the sidebar and the content column.
class Divider : public QWidget {
  public:
    Divider() { setFixedWidth(1); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Brand::hairline.in(palette()));
    }
};

}  // namespace

SettingsView::SettingsView(AppModel& model, SettingsPane pane, QWidget* parent)
    : QWidget(parent), model_(model), pane_(pane) {
    setFixedSize(windowSize);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    sidebar_ = new SettingsSidebar(model_, pane_, this);
    connect(sidebar_, &SettingsSidebar::paneChosen, this, &SettingsView::setPane);
    layout->addWidget(sidebar_);
    layout->addWidget(new Divider);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    column_ = new QVBoxLayout(page);
    column_->setContentsMargins(28, 22, 28, 22);
    column_->setSpacing(0);
    heading_ = new Label(title(pane_), BrandFont::archivo(22, 115, 700));
    heading_->setContentsMargins(0, 0, 0, 14);
    column_->addWidget(heading_);
    messageLabel_ = new Label(QString(), 12, QFont::Normal, Label::Tone::secondary);
    messageLabel_->setWrapping(true);
    messageLabel_->setContentsMargins(0, 12, 0, 0);
    messageLabel_->hide();
    column_->addWidget(messageLabel_);
    column_->addStretch(1);
    scroll_->setWidget(page);
    layout->addWidget(scroll_, 1);
    // Laid over the column's right padding, so a long pane keeps the width
    // of a short one.
    scrollBar_ = new OverlayScrollBar(scroll_);

    connect(&model_, &AppModel::changed, sidebar_, &SettingsSidebar::refresh);
    // Comes last because the factory gets this view and may use its parts: the heading, the
    // message line and the scroll bar have to exist by then.
    buildContent();
}

void SettingsView::buildContent() {
    if (content_) {
        column_->removeWidget(content_);
        // Deleted at once, not later: a pointer taken from content() is no longer valid after a
        // pane change.
        delete content_;
        content_ = nullptr;
    }
    heading_->setText(title(pane_));
    const SettingsPaneFactory factory = settingsPaneFactory(pane_);
    content_ = factory ? factory(*this) : nullptr;
    // The factory may be missing or return null; the empty widget keeps content_ non-null between
    // rebuilds.
    if (!content_) content_ = new QWidget;
    // Between the heading and the message line.
    column_->insertWidget(1, content_);
}

void SettingsView::setPane(SettingsPane pane) {
    if (pane == pane_) return;
    pane_ = pane;
    sidebar_->setSelected(pane);
    // This can send stateChanged before the rebuild: a listener then sees the new pane() while
    // content() is still the old widget.
    setMessage(std::nullopt);
    buildContent();
    emit paneChanged(pane);
}

// Here and in the setters below an unchanged value sends nothing, so a listener may set the same
// value again without starting a loop.
void SettingsView::setNewRecoveryKey(std::optional<QString> key) {
    if (newRecoveryKey_ == key) return;
    newRecoveryKey_ = std::move(key);
    emit stateChanged();
}

void SettingsView::setConfirmRotate(bool on) {
    if (confirmRotate_ == on) return;
    confirmRotate_ = on;
    emit stateChanged();
}

void SettingsView::setConfirmSignOut(bool on) {
    if (confirmSignOut_ == on) return;
    confirmSignOut_ = on;
    emit stateChanged();
}

void SettingsView::setConfirmEmpty(bool on) {
    if (confirmEmpty_ == on) return;
    confirmEmpty_ = on;
    emit stateChanged();
}

void SettingsView::setBusy(bool on) {
    if (busy_ == on) return;
    busy_ = on;
    emit stateChanged();
}

void SettingsView::setMessage(std::optional<QString> text) {
    // None and an empty text are different values: an empty text leaves the label visible, with
    // its top margin of 12.
    if (message_ == text) return;
    message_ = std::move(text);
    messageLabel_->setText(message_.value_or(QString()));
    messageLabel_->setVisible(message_.has_value());
    emit stateChanged();
}

SettingsGroup* SettingsView::group(const std::optional<QString>& heading,
                                   std::initializer_list<QWidget*> rows) {
    return new SettingsGroup(heading, rows);
}

SettingsRow* SettingsView::row(const QString& title, const std::optional<QString>& detail,
                               bool first, QWidget* trailing) {
    return new SettingsRow(title, detail, first, trailing);
}

void SettingsView::writeSettings(const DriveSettings& settings) {
    // The model comes first and keeps the new value even when the save below fails.
    model_.setSettings(settings);
    if (std::optional<std::string> failure = SettingsStore::trySave(settings)) {
        setMessage(QString::fromLatin1(saveFailedText) + QString::fromStdString(*failure));
    }
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, such as a restore after minimizing, and load
    // nothing.
    if (!event->spontaneous()) model_.loadSettingsData();
}

}  // namespace hc::app
