/*
 * Builds the settings page that explains encryption and lets the user replace the recovery key.
 * The pane holds widgets only: whether to ask, whether a rotation is running and the new key
 * itself are read from the SettingsView. Buttons write to that view or call PaneActions, and
 * rebuild() turns the resulting state into either the "Make a new recovery key" row or the block
 * that shows the key. A rotation therefore goes from the button to the flag, the confirmation,
 * makeNewKey() and back through the view, never straight from a button to the key block.
 */
#include "Settings/Panes/EncryptionPane.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/Buttons.h"
#include "Brand/Colors.h"
#include "Brand/KeyFormat.h"
#include "Kit/IconLabel.h"
#include "Kit/Label.h"
#include "Kit/Layouts.h"
#include "Kit/PaneKit.h"
#include "Kit/RecoveryKeyDocument.h"
#include "Kit/RoundedBox.h"
#include "Model/AppModel.h"
#include "Model/Clipboard.h"
#include "Settings/Panes/PaneActions.h"
#include "Settings/SettingsView.h"

namespace hc::app {

namespace {

// The key on its rounded tile (radius 8, Brand::subtleFill), padded 12.
QWidget* keyTile(const QString& key, QWidget* parent) {
    // Only the label gets the two-line form. Saving and copying take the key from the view, so a
    // change of layout here does not alter what they hand out, while a mouse selection gives the
    // text as laid out.
    auto* tile = new RoundedBox(8, Brand::subtleFill, parent);
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(12, 12, 12, 12);
    QFont font = BrandFont::system(16, QFont::DemiBold);
    font.setStyleHint(QFont::Monospace);
    font.setFamily(QStringLiteral("monospace"));
    auto* label = new Label(KeyFormat::twoLines(key), font, Label::Tone::primary, tile);
    label->setAlignment(Qt::AlignCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setObjectName(QStringLiteral("recoveryKey"));
    layout->addWidget(label);
    return tile;
}

}  // namespace

// One static instance serves every pane in the process. It is returned by reference and read at
// the moment of each action, so a replaced member takes effect on panes that already exist and
// stays in place until it is set again.
EncryptionPane::Options& EncryptionPane::options() {
    static Options shared{
        [](const QString& name) { return RecoveryKeyDocument::askSavePath(name); },
        std::chrono::milliseconds(120000)};
    return shared;
}

EncryptionPane::EncryptionPane(SettingsView& view, QWidget* parent) : QWidget(parent), view_(view) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Section 1: how files are protected.
    auto* about = new QWidget;
    auto* aboutColumn = new QVBoxLayout(about);
    aboutColumn->setContentsMargins(12, 12, 12, 12);
    aboutColumn->setSpacing(8);
    auto* heading =
        new IconLabel(QStringLiteral("lock.fill"), QStringLiteral("Encrypted on this computer"), 14,
                      Label::Tone::primary, about);
    heading->textLabel()->setFont(BrandFont::system(14, QFont::DemiBold));
    aboutColumn->addWidget(heading);
    aboutColumn->addWidget(PaneKit::note(
        QStringLiteral("Every file gets its own key and is sealed in 1 MB pieces with AES-256-GCM "
                       "before it uploads. File and folder names are encrypted too. The server "
                       "stores sizes and dates, never contents or names."),
        12.5));
    column->addWidget(SettingsView::group(std::nullopt, {about}));

    // Section 2: the recovery key.
    keyGroup_ = SettingsView::group(QStringLiteral("Recovery key"));
    column->addWidget(keyGroup_);

    // Two sources feed the same method: the view for the flag, the busy state and the key, the
    // model for its phase. Either signal may arrive when nothing visible has changed, which
    // rebuild() has to tolerate.
    connect(&view_, &SettingsView::stateChanged, this, &EncryptionPane::rebuild);
    connect(&view_.model(), &AppModel::changed, this, &EncryptionPane::rebuild);
    rebuild();
}

void EncryptionPane::rebuild() {
    // The button only raises a flag, and the box opens here. Testing confirmation_ as well keeps
    // repeated signals from stacking boxes while one is up. A pane constructed while the flag is
    // already set opens the box at once.
    if (view_.confirmRotate() && !confirmation_) showConfirmation();

    const std::optional<QString>& key = view_.newRecoveryKey();
    const bool enabled = !view_.busy() && view_.model().phase() == AppModel::Phase::ready;
    const QString buttonTitle =
        view_.busy() ? QStringLiteral("Making\u2026") : QStringLiteral("Make New Key\u2026");
    // Keep the widgets while nothing they show changed (a click in progress
    // must not lose its button).
    const QString shape = key ? QStringLiteral("key:") + *key : QStringLiteral("row");
    // The shape names what the content shows: "row" without a key, "key:" plus the key otherwise.
    // Going busy leaves it at "row", so the same button merely changes its title and becomes
    // disabled; a different key gives a different shape and new widgets.
    if (keyContent_ && keyContent_->property("shape").toString() == shape) {
        if (!key) {
            auto* button = keyContent_->findChild<QuietButton*>();
            button->setText(buttonTitle);
            button->setEnabled(enabled);
        }
        return;
    }
    // On the first run keyContent_ is still null. From here on both branches must assign it, since
    // the lines after them use it unconditionally.
    discard(keyContent_);
    if (!key) {
        auto* button = new QuietButton(buttonTitle);
        button->setEnabled(enabled);
        connect(button, &QAbstractButton::clicked, this, [this] { view_.setConfirmRotate(true); });
        keyContent_ = SettingsView::row(
            QStringLiteral("Make a new recovery key"),
            QStringLiteral("Use this if you lost your key or think someone else has seen it. The "
                           "old key stops working."),
            true, button);
    } else {
        keyContent_ = new QWidget;
        auto* block = new QVBoxLayout(keyContent_);
        block->setContentsMargins(12, 12, 12, 12);
        block->setSpacing(10);
        block->addWidget(new Label(QStringLiteral("Your new recovery key"), 13, QFont::DemiBold));
        block->addWidget(keyTile(*key, keyContent_));
        auto* buttons = new QHBoxLayout;
        auto* save = new QuietButton(QStringLiteral("Save PDF"));
        auto* copy = new QuietButton(QStringLiteral("Copy"));
        auto* saved = new PrimaryButton(QStringLiteral("I Saved It"));
        connect(save, &QAbstractButton::clicked, this, &EncryptionPane::savePDF);
        connect(copy, &QAbstractButton::clicked, this, &EncryptionPane::copyKey);
        connect(saved, &QAbstractButton::clicked, this, &EncryptionPane::savedIt);
        buttons->addWidget(save);
        buttons->addWidget(copy);
        buttons->addStretch(1);
        buttons->addWidget(saved);
        block->addLayout(buttons);
        block->addWidget(PaneKit::note(QStringLiteral("Your old key stopped working."), 11.5));
    }
    // Stamps the new content for the comparison above. Without the property each signal would find
    // a mismatch and replace the widgets.
    keyContent_->setProperty("shape", shape);
    keyGroup_->addRow(keyContent_);
}

// The pointer and the view's flag must both be cleared when the box is done. With the flag left
// set and the pointer null, the next rebuild() would open the box again.
void EncryptionPane::showConfirmation() {
    confirmation_ = PaneKit::confirmation(
        this, QStringLiteral("Make a new recovery key?"),
        QStringLiteral("Your current recovery key will stop working."),
        QStringLiteral("Make New Key"), QMessageBox::AcceptRole, [this] { makeNewKey(); },
        [this] {
            confirmation_ = nullptr;
            view_.setConfirmRotate(false);
        });
}

void EncryptionPane::makeNewKey() {
    // Leaves before the busy state is set when there is no session, since no callback would follow
    // to clear it.
    const std::optional<StoredSession> session = view_.model().session();
    if (!session) return;
    view_.setBusy(true);
    // The callback captures the window and not the pane, so the result still reaches the window's
    // state if this pane is destroyed during the rotation.
    QPointer<SettingsView> window(&view_);
    PaneActions::makeNewRecoveryKey(
        view_.model(), *session, &view_, [window](PaneActions::Rotation outcome) {
            if (!window) return;
            if (outcome.key) {
                window->setNewRecoveryKey(QString::fromStdString(*outcome.key));
            } else {
                window->setMessage(outcome.message);
            }
            // Busy is cleared last, after the key or the message is in place. The other order
            // would let a rebuild in between show an enabled "Make New Key…" button before the new
            // key appears.
            window->setBusy(false);
        });
}

void EncryptionPane::savePDF() {
    const std::optional<QString>& key = view_.newRecoveryKey();
    if (!key) return;
    const std::optional<StoredSession>& session = view_.model().session();
    const QString email = session ? QString::fromStdString(session->email) : QString();
    // The answer is none both for a cancelled dialog and for a written file, so the message line
    // is touched only on failure. Without a session the page is written with an empty email.
    std::optional<QString> failure = PaneActions::saveRecoveryKeyPDF(
        *key, email, [] { return options().chooseSavePath(QString::fromLatin1(documentName)); });
    if (failure) view_.setMessage(failure);
}

void EncryptionPane::copyKey() {
    if (const std::optional<QString>& key = view_.newRecoveryKey()) {
        // The default time is 120000 ms, that is two minutes.
        Clipboard::copySecretFor(*key, options().clipboardKeep);
    }
}

void EncryptionPane::savedIt() {
    // Clearing the key in the view is what makes the next rebuild() return to the plain row. The
    // pane keeps no other way to show the key again.
    view_.setNewRecoveryKey(std::nullopt);
}

QWidget* makeEncryptionPane(SettingsView& view) {
    return new EncryptionPane(view);
}

}  // namespace hc::app
