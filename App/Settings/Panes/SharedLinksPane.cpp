/*
 * Lists share links and file requests in two groups whose rows have the same form. shareRow and
 * requestRow each pack their texts, URL and turn-off call into a LinkActions, and linkRow builds
 * the row and wires its two buttons from it. Turning a link off doesn't touch the row here; the
 * row goes when AppModel::changed runs rebuild with a list that no longer has it.
 */
#include "Settings/Panes/SharedLinksPane.h"

#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/Buttons.h"
#include "Brand/Colors.h"
#include "Brand/KindThumb.h"
#include "Kit/Layouts.h"
#include "Kit/PaneKit.h"
#include "Model/AppModel.h"
#include "Model/Clipboard.h"
#include "Settings/Panes/PaneActions.h"
#include "Settings/SettingsView.h"

namespace hc::app {

namespace {

// The locale's long date form with its weekday left out and the month
// abbreviated: "Dec 16, 2026", "16 Dec 2026".
QString abbreviatedDateFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Removes the four d's and whatever follows them up to the next day, month or year letter:
    // "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy", and the next step makes that "MMM d, yyyy". A
    // weekday at the end can leave a space behind, which trimmed() takes off.
    format.remove(QRegularExpression(QStringLiteral("d{4}[^dMy]*")));
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return format.trimmed();
}

// The two lines of a row: a name elided in the middle over a detail line.
QVBoxLayout* nameAndDetail(const QString& name, const QString& detail, QWidget* parent) {
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    lines->addWidget(PaneKit::elidedLine(name, 13, Qt::ElideMiddle, Label::Tone::primary, parent));
    lines->addWidget(new Label(detail, 11.5, QFont::Normal, Label::Tone::secondary, parent));
    return lines;
}

}  // namespace

QString SharedLinksPane::createdText(int64_t createdAtMs) {
    const QLocale locale;
    // The day is taken after the change to local time, so one instant can show different dates: 0
    // is Jan 1, 1970 in UTC but Dec 31, 1969 in a zone west of it.
    const QDate date = QDateTime::fromMSecsSinceEpoch(createdAtMs).toLocalTime().date();
    return QStringLiteral("Created ") + locale.toString(date, abbreviatedDateFormat(locale));
}

QString SharedLinksPane::requestName(const DriveMirror& mirror, const FileRequest& request) {
    // The mirror's name comes first, so a folder known there shows that name even when the request
    // has a title of its own.
    if (std::optional<LocalNode> folder = mirror.node(request.folderId)) {
        return QString::fromStdString(folder->name);
    }
    if (request.title) return QString::fromStdString(*request.title);
    return QStringLiteral("Folder");
}

SharedLinksPane::SharedLinksPane(SettingsView& view, QWidget* parent)
    : QWidget(parent), view_(view) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    Label* intro = PaneKit::note(
        QStringLiteral("Anyone with a link can download that file. The key is in the part of the "
                       "link after #, which never reaches our server."),
        12.5);
    column->addWidget(intro);
    column->addSpacing(14);
    shares_ = SettingsView::group(std::nullopt);
    requests_ = SettingsView::group(QStringLiteral("File requests"));
    column->addWidget(shares_);
    column->addWidget(requests_);
    connect(&view_.model(), &AppModel::changed, this, &SharedLinksPane::rebuild);
    rebuild();
}

void SharedLinksPane::rebuild() {
    const AppModel& model = view_.model();
    // Rebuilt only when a list changed, so that a click in progress keeps its row.
    const auto shares = model.shares();
    const auto requests = model.requests();
    QString shape;
    // Shares "a" and "b" and a request "c" with 2 files received give "a,b,|c:2,". The bar keeps
    // the two lists apart, and the count is included because a request's row shows it: a new
    // upload has to rebuild the row although the ids are the same.
    for (const auto& s : shares) shape += QString::fromStdString(s.id) + QLatin1Char(',');
    shape += QLatin1Char('|');
    for (const auto& r : requests) {
        shape += QString::fromStdString(r.id) + QLatin1Char(':') +
                 QString::number(r.received.value_or(0)) + QLatin1Char(',');
    }
    if (property("shape").toString() == shape && property("built").toBool()) return;
    setProperty("shape", shape);
    setProperty("built", true);

    // Both groups are cleared even when only one list changed, since the single shape doesn't tell
    // which one it was.
    for (SettingsGroup* group : {shares_, requests_}) clearLayout(group->boxLayout());
    if (shares.empty()) shares_->addRow(PaneKit::emptyListText(QString::fromUtf8(noLinksText)));
    for (std::size_t i = 0; i < shares.size(); ++i) shares_->addRow(shareRow(shares[i], i == 0));
    if (requests.empty()) {
        requests_->addRow(PaneKit::emptyListText(QString::fromUtf8(noRequestsText)));
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        requests_->addRow(requestRow(requests[i], i == 0));
    }
}

QWidget* SharedLinksPane::linkRow(QWidget* lead, const QString& name, const QString& detail,
                                  const LinkActions& actions, bool first) {
    auto* row = new PaneKit::ListRow(first, 10, QMargins(12, 8, 12, 8));
    QHBoxLayout* line = row->line();
    // The callers create the lead without a parent; from here the row owns it and deletes it along
    // with itself.
    lead->setParent(row);
    line->addWidget(lead);
    line->addLayout(nameAndDetail(name, detail, row), 1);
    auto* copy = new QuietButton(QStringLiteral("Copy Link"), false, row);
    auto* off = new QuietButton(QStringLiteral("Turn Off"), false, row);
    line->addWidget(copy);
    line->addWidget(off);
    // The actions are a temporary of the caller that ends when linkRow returns, so the lambda
    // keeps its own copy. The secret flag goes to the clipboard with the URL.
    connect(copy, &QAbstractButton::clicked, this, [this, actions] {
        Clipboard::copy(actions.url, actions.secret);
        view_.setMessage(actions.copied);
    });
    // Only the turn-off function is copied, as this button needs none of the other fields. It
    // receives the model and view at the time of the click, and its result goes to the message
    // line.
    connect(off, &QAbstractButton::clicked, this, [this, turnOff = actions.turnOff] {
        turnOff(view_.model(), &view_, PaneActions::toMessageLine(view_));
    });
    return row;
}

QWidget* SharedLinksPane::shareRow(const DriveShareLink& link, bool first) {
    const QString name = QString::fromStdString(link.name);
    // The id is copied out because the turn-off lambda outlives the list that the link belongs to.
    const std::string id = link.id;
    // Anyone holding a share link can open the file: copied as a secret.
    return linkRow(new KindThumb(name, false, QSizeF(26, 19)), name, createdText(link.createdAt),
                   {QString::fromStdString(link.link), true, QStringLiteral("Link copied."),
                    [id](AppModel& model, QObject* window, PaneActions::Done done) {
                        PaneActions::revokeShare(model, id, window, std::move(done));
                    }},
                   first);
}

QWidget* SharedLinksPane::requestRow(const FileRequest& request, bool first) {
    auto* symbol = new PaneKit::Symbol(QStringLiteral("tray.and.arrow.down"), 13,
                                       Brand::accentText.in(&view_));
    // As wide as the 26 point thumbnail of a share row, so the names in both groups start at the
    // same distance from the edge.
    symbol->setFixedWidth(26);
    const std::string id = request.id;
    // The mirror is dereferenced unchecked, so it must exist whenever there are requests to show.
    // A request without a count reads "0 received".
    return linkRow(
        symbol, requestName(*view_.model().mirror(), request),
        QString::number(request.received.value_or(0)) + QStringLiteral(" received"),
        {QString::fromStdString(request.url), false, QStringLiteral("Request link copied."),
         [id](AppModel& model, QObject* window, PaneActions::Done done) {
             PaneActions::revokeRequest(model, id, window, std::move(done));
         }},
        first);
}

QWidget* makeSharedLinksPane(SettingsView& view) {
    return new SharedLinksPane(view);
}

}  // namespace hc::app
