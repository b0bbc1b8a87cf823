#pragma once

// The Shared Links pane: the share links this computer made (from the
// mirror, newest first, expired ones too), then the account's active file
// request links (as last fetched from the service). Each row copies its link
// ("Link copied." / "Request link copied." on the message line) or turns it
// off; a turn-off that fails says why on the message line, and the lists are
// read again either way, so the row leaves once the service let it go.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

#include "API/RequestRecords.h"
#include "Mirror/DriveMirror.h"
#include "Settings/Panes/PaneActions.h"

class QVBoxLayout;

namespace hc::app {

class SettingsView;
class SettingsGroup;

class SharedLinksPane : public QWidget {
    Q_OBJECT
  public:
    explicit SharedLinksPane(SettingsView& view, QWidget* parent = nullptr);

    static constexpr const char* noLinksText =
        "No links yet. Search for a file in the panel, click \u2026, and choose Copy Share Link.";
    static constexpr const char* noRequestsText =
        "No request links. Search for a folder in the panel, click \u2026, and choose Request "
        "Files\u2026 to let anyone send files into it, encrypted for you.";

    // "Created " and the date of `createdAtMs` in the locale's abbreviated
    // form, local time.
    static QString createdText(int64_t createdAtMs);
    // The name a request row shows: its folder's name in the mirror (live,
    // deleted or purged), else its title, else "Folder".
    static QString requestName(const DriveMirror& mirror, const FileRequest& request);

    SettingsGroup* sharesGroup() const { return shares_; }
    SettingsGroup* requestsGroup() const { return requests_; }

  private:
    // What a row's two buttons do: copy `url` (as a secret or not) and say
    // `copied`; turn the link off through `turnOff`.
    struct LinkActions {
        QString url;
        bool secret = false;
        QString copied;
        std::function<void(AppModel&, QObject*, PaneActions::Done)> turnOff;
    };
    QWidget* linkRow(QWidget* lead, const QString& name, const QString& detail,
                     const LinkActions& actions, bool first);
    void rebuild();
    QWidget* shareRow(const DriveShareLink& link, bool first);
    QWidget* requestRow(const FileRequest& request, bool first);

    SettingsView& view_;
    SettingsGroup* shares_;
    SettingsGroup* requests_;
};

// The pane's view for the Settings window's table of panes.
QWidget* makeSharedLinksPane(SettingsView& view);

}  // namespace hc::app
