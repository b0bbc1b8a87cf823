#pragma once

// The in-app notifications between the model, the windows and the
// application delegate: one hub per process, signals only.

#include <QObject>
#include <QString>

namespace hc::app {

class AppEvents : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    // The process's hub, made on first use on the main thread.
    static AppEvents& shared();

  signals:
    // Open onboarding, at `step` when not empty.
    void hcShowOnboarding(QString step);
    // Open Free Up Space.
    void hcShowFreeUp();
    // Open Settings, at `pane` when not empty.
    void hcShowSettings(QString pane);
    // Show `text` in the toast window.
    void hcToast(QString text);
};

}  // namespace hc::app
