/*
 * Builds the Account pane, whose usage line and sign-in or sign-out group are set once and then
 * refreshed on AppModel::changed. The Sign Out button doesn't act on the model itself: it raises a
 * flag in the view. On the view's stateChanged the pane compares that flag with the open dialog
 * and shows or closes it, and only the dialog's confirmation calls signOut.
 */
#include "Settings/Panes/AccountPane.h"

#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

#include "Brand/Buttons.h"
#include "Kit/Label.h"
#include "Kit/PaneKit.h"
#include "Model/AppModel.h"
#include "Settings/SettingsView.h"
#include "Support/ByteFormat.h"

namespace hc::app {

// An unknown figure is shown as zero, each on its own: a known use with no quota still shows the
// use.
QString usageText(std::optional<int64_t> usedBytes, std::optional<int64_t> quotaBytes) {
    return QString::fromStdString(ByteFormat::shortText(usedBytes.value_or(0))) +
           QStringLiteral(" of ") +
           QString::fromStdString(ByteFormat::shortText(quotaBytes.value_or(0)));
}

QString signOutTitle() {
    return QStringLiteral("Sign out of Halcyra on this computer?");
}

QString signOutMessage(size_t unfinished) {
    if (unfinished == 0) {
        return QStringLiteral(
            "You'll need your recovery key to use your files on this computer again.");
    }
    // The count decides the verb as well: 1 gives "1 upload hasn't finished", 3 gives "3 uploads
    // haven't finished".
    return QString::number(unfinished) +
           (unfinished == 1 ? QStringLiteral(" upload hasn't")
                            : QStringLiteral(" uploads haven't")) +
           QStringLiteral(
               " finished. Changes made in Files are kept in a folder on this computer; "
               "files you dropped on the menu bar stay where they were. You'll need "
               "your recovery key to sign in again.");
}

QWidget* makeAccountPane(SettingsView& view) {
    AppModel& model = view.model();
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* usage = new Label(QString(), 12.5, QFont::Normal, Label::Tone::secondary);
    usage->setObjectName(QStringLiteral("usage"));
    auto showUsage = [usage, &model] {
        // Looked up anew on each call, since the account can appear or go away while the pane is
        // open.
        const auto& account = model.account();
        usage->setText(account ? usageText(account->usedBytes, account->quotaBytes)
                               : usageText(std::nullopt, std::nullopt));
    };
    // The signal tells only of later changes, so the first text has to be set by hand.
    showUsage();
    // The label is the connection's context: once it is destroyed the lambda, which holds a bare
    // pointer to it, is no longer called.
    QObject::connect(&model, &AppModel::changed, usage, showUsage);
    layout->addWidget(SettingsView::group(
        std::nullopt,
        {SettingsView::row(QStringLiteral("Storage used"), std::nullopt, true, usage)}));

    // Signed in: the way out; signed out: the way back in.
    auto* signOut = new QuietButton(QStringLiteral("Sign Out…"));
    QObject::connect(signOut, &QAbstractButton::clicked, &view,
                     [&view] { view.setConfirmSignOut(true); });
    auto* signIn = new QuietButton(QStringLiteral("Sign In…"));
    QObject::connect(signIn, &QAbstractButton::clicked, &view,
                     [&model] { emit model.events().hcShowOnboarding(QString()); });
    // One of the two groups is on show: hidden, the other takes no room.
    auto* signedInGroup = SettingsView::group(
        std::nullopt,
        {SettingsView::row(QStringLiteral("Sign out of this computer"),
                           QStringLiteral("Your files stay in the cloud. Files only on this "
                                          "computer's recent-files space are removed."),
                           true, signOut)});
    auto* signedOutGroup = SettingsView::group(
        std::nullopt, {SettingsView::row(QStringLiteral("Not signed in on this computer"),
                                         std::nullopt, true, signIn)});
    auto showAccess = [signedInGroup, signedOutGroup, &model] {
        // Launching counts as signed out, so signing out is offered only once the model has left
        // that phase. In every other phase the sign-out group shows.
        const bool signedOut = model.phase() == AppModel::Phase::signedOut ||
                               model.phase() == AppModel::Phase::launching;
        signedInGroup->setVisible(!signedOut);
        signedOutGroup->setVisible(signedOut);
    };
    showAccess();
    QObject::connect(&model, &AppModel::changed, signedInGroup, showAccess);
    layout->addWidget(signedInGroup);
    layout->addWidget(signedOutGroup);
    layout->addStretch(1);

    // The confirmation, shown while the view's flag is set. Its message is
    // worked out when it opens, from the uploads not finished then.
    auto dialog = std::make_shared<QPointer<QMessageBox>>();
    // Safe to run on any state change, as it only brings the dialog in line with the flag. The
    // pointer to the dialog is shared because it must outlast a single call, and it turns null by
    // itself when the box is destroyed.
    auto present = [&view, &model, pane, dialog] {
        if (!view.confirmSignOut()) {
            // The flag can also be lowered while the box is open; the box then has to follow.
            if (*dialog) (*dialog)->close();
            return;
        }
        // Other state changes may arrive while the box is up. It stays as it is, with the upload
        // count from its opening, and no second one is stacked on it.
        if (*dialog) return;
        *dialog = PaneKit::confirmation(
            pane, signOutTitle(), signOutMessage(model.transfers().size()),
            QStringLiteral("Sign Out"), QMessageBox::DestructiveRole,
            // The service first (a failure is ignored), then everything
            // held for the account here.
            [&model] { model.signOut(); }, [&view] { view.setConfirmSignOut(false); });
        (*dialog)->setObjectName(QStringLiteral("signOutConfirmation"));
    };
    // Tied to the pane, the parent handed to the dialog, so no box is opened for a pane that is
    // gone. The view and the model are held by reference and must outlive this connection.
    QObject::connect(&view, &SettingsView::stateChanged, pane, present);
    return pane;
}

}  // namespace hc::app
