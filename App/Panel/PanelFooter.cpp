/*
 * Builds the setup card and the footer and lets each re-read the model through its refresh(). Both
 * are filled once at construction and afterwards rely on their owner to call refresh() when the
 * model changes. PanelFooter passes its refresh on to PauseControl, which remembers whether it
 * shows "Resume" and acts on that at the next click. Clicks reach the model directly or leave the
 * panel through PanelActions.
 */
#include "Panel/PanelFooter.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/RoomGrid.h"
#include "Kit/Layouts.h"
#include "Panel/PanelFigures.h"
#include "Session/SettingsStore.h"

namespace hc::app {

using Tone = Label::Tone;

PanelSetupCard::PanelSetupCard(AppModel& model, const PanelActions& actions, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("setupCard"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 0, 16, 16);
    column->setSpacing(10);
    column->addWidget(
        new RoomGrid(20, QVector<CellState>(100, CellState::empty), 14.1, 3, 3, false, this), 0,
        Qt::AlignLeft);
    title_ = new Label({}, BrandFont::archivo(20, 120, 700), Tone::primary, this);
    lede_ = new Label({}, BrandFont::system(12.5), Tone::secondary, this);
    lede_->setWordWrap(true);
    error_ = new Label({}, BrandFont::system(12), Tone::orange, this);
    error_->setSymbol(QStringLiteral("exclamationmark.triangle.fill"));
    error_->setObjectName(QStringLiteral("setupError"));
    button_ = new PrimaryButton({}, true, this);
    // Holds `actions` by reference, so the owner must keep that object alive as long as the card.
    // The callback is looked up at click time, so one set or emptied later is respected; the empty
    // step name lets onboarding choose.
    connect(button_, &QAbstractButton::clicked, this,
            [&actions] { perform(actions.showOnboarding, QString()); });
    column->addWidget(title_);
    column->addWidget(lede_);
    column->addWidget(error_);
    column->addSpacing(4);
    column->addWidget(button_, 0, Qt::AlignLeft);
    refresh();
}

void PanelSetupCard::refresh() {
    const PanelFigures::SetupTexts texts = PanelFigures::setupTexts(model_.phase());
    title_->setText(texts.title);
    lede_->setText(texts.lede);
    button_->setText(texts.button);
    const std::optional<std::string>& error = model_.lastError();
    // The text is emptied as well as hidden, so error() doesn't return a label with an old
    // message.
    error_->setText(error ? QString::fromStdString(*error) : QString());
    error_->setVisible(error.has_value());
}

PauseControl::PauseControl(AppModel& model, QWidget* parent)
    : QuietButton(QStringLiteral("Pause"), false, parent), model_(model) {
    setObjectName(QStringLiteral("pauseControl"));
    connect(this, &QAbstractButton::clicked, this, &PauseControl::activate);
    refresh();
}

void PauseControl::refresh() {
    // Compared against the model's clock, so a pause that has run out turns into "Pause" at the
    // next refresh, not at the moment it ends.
    resume_ = model_.settings().isPaused(model_.now());
    setText(resume_ ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    setSymbol(resume_ ? QStringLiteral("play.fill") : QStringLiteral("pause.fill"));
}

QMenu* PauseControl::menu() {
    // Replaces the previous menu and destroys it with its entries, so a pointer from an earlier
    // call must not be kept. Building anew makes the check mark match the current settings.
    menu_ = std::make_unique<QMenu>();
    // The length is in seconds: 3600 is one hour. The entry below passes no length.
    menu_->addAction(QStringLiteral("Pause for 1 Hour"), this, [this] { model_.pause(3600.0); });
    menu_->addAction(QStringLiteral("Pause Until Tomorrow"), this,
                     [this] { model_.pause(std::nullopt); });
    menu_->addSeparator();
    QMenu* speeds = menu_->addMenu(QStringLiteral("Upload Speed"));
    // Owned by the submenu, so the group goes when the menu is replaced.
    auto* group = new QActionGroup(speeds);
    group->setExclusive(true);
    for (DriveSettings::UploadSpeed speed : DriveSettings::allUploadSpeeds) {
        QAction* entry = speeds->addAction(speed == DriveSettings::UploadSpeed::gentle
                                               ? QStringLiteral("Gentle")
                                               : QStringLiteral("As fast as possible"));
        entry->setCheckable(true);
        entry->setChecked(model_.settings().uploadSpeed == speed);
        group->addAction(entry);
        connect(entry, &QAction::triggered, this, [this, speed] {
            // Changes one field in a copy of the current settings, so the others survive, then
            // gives the same copy to the model and the store to keep them equal.
            DriveSettings next = model_.settings();
            next.uploadSpeed = speed;
            model_.setSettings(next);
            SettingsStore::save(next);
        });
    }
    return menu_.get();
}

void PauseControl::activate() {
    // Follows the remembered state instead of asking the model again, so a click does what the
    // label says.
    if (resume_) {
        model_.resume();
        return;
    }
    // popup() returns at once, so the menu has to outlive this call; menu_ holds it. It opens at
    // the button's lower left corner.
    menu()->popup(mapToGlobal(QPoint(0, height())));
}

PanelFooter::PanelFooter(AppModel& model, const PanelActions& actions, QWidget* parent)
    : PanelSection({16, 12, 16, 14}, true, parent), model_(model) {
    setObjectName(QStringLiteral("footer"));
    // The qualified name is needed because the variable being declared hides the function row().
    QHBoxLayout* row = hc::app::row(this, 8);
    encrypted_ =
        new Label(QStringLiteral("Encrypted here"), BrandFont::system(12), Tone::secondary, this);
    encrypted_->setSymbol(QStringLiteral("lock"));
    encrypted_->setToolTip(QStringLiteral(
        "Files and names are encrypted on this computer before upload. Only you hold the key."));
    row->addWidget(encrypted_);
    row->addStretch(1);
    pause_ = new PauseControl(model, this);
    row->addWidget(pause_);
    open_ = new PrimaryButton(QStringLiteral("Open in Files"), false, this);
    open_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(open_, &QAbstractButton::clicked, this, [this, &actions] {
        AppModel& model = model_;
        // Runs on return to the event loop, after the panel has been told to close. It captures
        // the model, not the footer, which may be gone by then; as the timer's context, a
        // destroyed model cancels the call.
        QTimer::singleShot(0, &model, [&model] { model.openInFinder(std::nullopt); });
        perform(actions.close);
    });
    row->addWidget(open_);
    refresh();
}

void PanelFooter::refresh() {
    const bool ready = model_.phase() == AppModel::Phase::ready;
    // Outside ready the pause control disappears, while the open button stays visible but
    // disabled.
    pause_->setVisible(ready);
    pause_->refresh();
    open_->setEnabled(ready);
}

}  // namespace hc::app
