#pragma once

// Where a URL of the application's scheme leads, decided by its host (exact,
// case-sensitive) and, for "settings" and "setup", its last path component.

#include <QString>
#include <QUrl>

namespace hc::app {

struct UrlRoute {
    enum class Target { panel, signedIn, settings, freeUp, setup };
    Target target = Target::panel;
    // The Settings pane or onboarding step; empty when the URL names none
    // that exists.
    QString argument;

    bool operator==(const UrlRoute&) const = default;
};

// The settings panes and onboarding steps a URL may name.
bool isSettingsPane(const QString& name);
bool isOnboardingStep(const QString& name);

// The route of the URL `text`, parsed as `url` (the host is read from the
// text, since the URL type lowercases it).
UrlRoute routeURL(const QString& text, const QUrl& url);
// Parses `text` as a URL; false when it is none.
bool parseURL(const QString& text, QUrl& out);

}  // namespace hc::app
