/*
 * Turns the text of a URL into the place in the application it leads to. parseURL checks the text
 * and yields the QUrl; routeURL then needs both, taking the host from the text and the pane or
 * step from the QUrl's path. An unknown pane or step gives an empty argument and an unknown host
 * gives the panel, so routing has no failure result.
 */
#include "Shell/UrlRoute.h"

#include <QRegularExpression>

#include <array>

#include "Settings/SettingsPane.h"

namespace hc::app {

namespace {
constexpr std::array<const char*, 7> steps{"welcome", "waiting",     "code", "recoveryKey",
                                           "unlock",  "turnOnDrive", "done"};

template <size_t N>
bool contains(const std::array<const char*, N>& names, const QString& name) {
    for (const char* n : names) {
        if (name == QLatin1String(n)) return true;
    }
    return false;
}

// The last component of the URL's path, as a file name would be taken from it.
QString lastComponent(const QUrl& url) {
    // "/general/" gives "general"; "/" alone is kept by the size check and gives an empty name.
    QString path = url.path();
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}
}  // namespace

bool isSettingsPane(const QString& name) {
    return settingsPane(name).has_value();
}
bool isOnboardingStep(const QString& name) {
    return contains(steps, name);
}

bool parseURL(const QString& text, QUrl& out) {
    QUrl url(text, QUrl::StrictMode);
    // On failure `out` keeps its old value. The scheme must be there, but which one it is isn't
    // checked here.
    if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty()) return false;
    out = url;
    return true;
}

// The host as written: the URL type lowercases hosts, and routes compare
// them exactly.
QString writtenHost(const QString& text) {
    const qsizetype start = text.indexOf(QLatin1String("://"));
    if (start < 0) return {};
    QString authority = text.mid(start + 3);
    const qsizetype end = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (end >= 0) authority.truncate(end);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) authority.remove(0, at + 1);
    const qsizetype colon = authority.indexOf(QLatin1Char(':'));
    if (colon >= 0) authority.truncate(colon);
    return authority;
}

UrlRoute routeURL(const QString& text, const QUrl& url) {
    const QString host = writtenHost(text);
    if (host == QLatin1String("signed-in")) return {UrlRoute::Target::signedIn, {}};
    if (host == QLatin1String("free-up")) return {UrlRoute::Target::freeUp, {}};
    if (host == QLatin1String("settings")) {
        const QString pane = lastComponent(url);
        return {UrlRoute::Target::settings, isSettingsPane(pane) ? pane : QString()};
    }
    if (host == QLatin1String("setup")) {
        const QString step = lastComponent(url);
        return {UrlRoute::Target::setup, isOnboardingStep(step) ? step : QString()};
    }
    // No host, "open", "panel" and every other host show the panel.
    return {UrlRoute::Target::panel, {}};
}

}  // namespace hc::app
