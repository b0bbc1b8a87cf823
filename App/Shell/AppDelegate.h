#pragma once

// The application in its tray mode: builds the long-lived objects at launch
// (model, toast, tray icon, hot key), owns the three ordinary windows, and
// routes URLs of the scheme, files handed to the application, a second
// launch's "reopen", the in-app notifications and the hot key to them, to the
// panel and to the model.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

#include "Model/AppModel.h"
#include "Shell/HotKey.h"
#include "Shell/ShellWindow.h"
#include "Shell/StatusItem.h"
#include "Shell/Toast.h"

namespace hc::app {

class SingleInstance;

class AppDelegate : public QObject {
    Q_OBJECT
  public:
    struct Options {
        AppModelServices services;
        // When the launch's delayed step runs.
        std::chrono::milliseconds launchDelay{400};
    };

    explicit AppDelegate(Options options, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence: fonts, model, toast, tray icon, model start, the
    // in-app notifications and the hot key, then the delayed step.
    void launch();
    // Routes what a second launch hands over through `instance`.
    void attach(SingleInstance& instance);

    void showOnboarding(const QString& step);
    void showFreeUp();
    void showSettings(const QString& pane);
    void chooseFilesToUpload();
    void openInFiles();
    // A URL of the scheme, as text; text that is no URL does nothing.
    void handleURL(const QString& text);
    // Files handed to the application: the local ones go to the drive's root.
    void openFiles(const QList<QUrl>& urls);
    // The application was started again with nothing to open.
    void reopen();
    // Uploads `files` into the drive's root.
    void uploadFiles(const QList<QUrl>& files);

    AppModel* model() const { return model_.get(); }
    StatusItemController* status() const { return status_.get(); }
    ToastController* toast() const { return toast_.get(); }
    HotKey* hotKey() const { return hotKey_.get(); }
    ShellWindow* onboardingWindow() const { return onboardingWindow_; }
    ShellWindow* settingsWindow() const { return settingsWindow_; }
    ShellWindow* freeUpWindow() const { return freeUpWindow_; }

  signals:
    // Files were handed on for upload into the folder `into`.
    void uploadRequested(QList<QUrl> files, QString into);

  private:
    void replace(QPointer<ShellWindow>& field, ShellWindow* window);
    void closePanel();

    Options options_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<StatusItemController> status_;
    QPointer<ShellWindow> onboardingWindow_;
    QPointer<ShellWindow> settingsWindow_;
    QPointer<ShellWindow> freeUpWindow_;
    std::unique_ptr<HotKey> hotKey_;
    std::unique_ptr<ToastController> toast_;
    Logger log_{"app.halcyra", "app"};
};

}  // namespace hc::app
