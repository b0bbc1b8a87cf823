/*
 * Turns events from outside and inside the application into windows, panel actions and uploads.
 * launch() has to run first: it creates the model and the tray icon that the other methods rely
 * on, and attach() then adds what a second launch sends. Links go through handleURL() to the panel
 * or to a show method, which builds a view around the model and passes its window to replace().
 * Files from the dialog, a second launch or the command line meet in uploadFiles().
 */
#include "Shell/AppDelegate.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QTimer>

#include <filesystem>
#include <vector>

#include "Brand/BrandFont.h"
#include "Drive/StreamingModel.h"
#include "Drive/VolumeController.h"
#include "FreeUp/FreeUpSpaceView.h"
#include "Mirror/DriveMirror.h"
#include "Onboarding/OnboardingView.h"
#include "Settings/SettingsView.h"
#include "Shell/PanelWindow.h"
#include "Shell/SingleInstance.h"
#include "Shell/UrlRoute.h"

namespace hc::app {

AppDelegate::AppDelegate(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

AppDelegate::~AppDelegate() {
    // The views in these windows were given a reference to the model, so the windows go before the
    // members do. A window already gone reads as null, and deleting null does nothing. Members
    // then go in reverse order of declaration: the hot key before the tray icon its action uses,
    // and the model after both.
    for (ShellWindow* window :
         {onboardingWindow_.data(), settingsWindow_.data(), freeUpWindow_.data()}) {
        delete window;
    }
}

void AppDelegate::launch() {
    BrandFont::registered();
    AppModelServices services = options_.services;
    if (!services.volume) services.volume = std::make_shared<VolumeController>();
    model_ = std::make_unique<AppModel>(false, services);
    // The streaming model is built on the finished AppModel, so it can't be among the services
    // passed to the constructor.
    if (!options_.services.streaming)
        model_->setStreaming(std::make_shared<StreamingModel>(*model_));
    toast_ = std::make_unique<ToastController>();
    status_ = std::make_unique<StatusItemController>(*model_, this);
    model_->start();

    AppEvents& events = model_->events();
    connect(&events, &AppEvents::hcShowOnboarding, this, &AppDelegate::showOnboarding);
    connect(&events, &AppEvents::hcShowFreeUp, this, &AppDelegate::showFreeUp);
    connect(&events, &AppEvents::hcShowSettings, this, &AppDelegate::showSettings);
    connect(&events, &AppEvents::hcToast, this, [this](const QString& text) {
        // Clear of the open panel, whose header sits under the icon too.
        std::optional<QRect> panel;
        if (status_->panelShown()) panel = status_->panel()->frameGeometry();
        toast_->show(text, status_->buttonFrame(), panel);
    });

    hotKey_ = std::make_unique<HotKey>([this] { status_->togglePanel(); });

    // With `this` as context, the step is dropped if the delegate is destroyed before the delay
    // (400 ms by default) is over.
    QTimer::singleShot(options_.launchDelay, this, [this] {
        if (model_->phase() != AppModel::Phase::ready) {
            showOnboarding({});
        } else if (model_->settings().openAtLogin) {
            // Writes the autostart entry again (the program may have moved).
            model_->setOpenAtLogin(true);
        }
        model_->updateNudge(false);
    });
}

void AppDelegate::attach(SingleInstance& instance) {
    connect(&instance, &SingleInstance::urlReceived, this, &AppDelegate::handleURL);
    connect(&instance, &SingleInstance::reopenReceived, this, &AppDelegate::reopen);
    connect(&instance, &SingleInstance::filesReceived, this, [this](const QStringList& paths) {
        QList<QUrl> urls;
        for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
        openFiles(urls);
    });
}

void AppDelegate::closePanel() {
    if (status_) status_->closePanel();
}

void AppDelegate::replace(QPointer<ShellWindow>& field, ShellWindow* window) {
    // The call may come from code running in the old window, so that window is closed now but
    // deleted only once control is back in the event loop. `field` takes the new window at once,
    // so the old one can't be reached through it.
    if (field) {
        field->close();
        field->deleteLater();
    }
    field = window;
    closePanel();
    window->front();
}

void AppDelegate::showOnboarding(const QString& step) {
    const QString page = isOnboardingStep(step) ? step : QString();
    auto* view = new OnboardingView(*model_, OnboardingSteps::fromName(page.toStdString()), {});
    auto* window =
        new ShellWindow({OnboardingView::windowWidth, OnboardingView::windowHeight},
                        QStringLiteral("Halcyra"), QStringLiteral("Onboarding"), page, view);
    view->setCloseAction([window] { window->close(); });
    // Marked before replace() closes the old window, so the mark is in place when the close is
    // handled.
    if (onboardingWindow_) {
        if (auto* old = onboardingWindow_->findChild<OnboardingView*>()) old->markReplaced();
    }
    replace(onboardingWindow_, window);
}

void AppDelegate::showFreeUp() {
    // A model that isn't ready leads to onboarding instead, also when a link asked for this
    // window.
    if (model_->phase() != AppModel::Phase::ready) return showOnboarding({});
    auto* view = new FreeUpSpaceView(*model_);
    // 680 wide; the view sets the height its content takes.
    replace(freeUpWindow_,
            new ShellWindow({FreeUpSpaceView::viewWidth, 520}, QStringLiteral("Free Up Space"),
                            QStringLiteral("FreeUp"), {}, view));
}

void AppDelegate::showSettings(const QString& pane) {
    const QString page = isSettingsPane(pane) ? pane : QString();
    // Without a known pane name, a visible window just comes forward and keeps its pane. A known
    // name builds a new window even when one is open; with no name and no visible window, the new
    // one opens on the general pane.
    if (settingsWindow_ && settingsWindow_->isVisible() && page.isEmpty()) {
        closePanel();
        settingsWindow_->front();
        return;
    }
    const SettingsPane shown = settingsPane(page).value_or(SettingsPane::general);
    replace(settingsWindow_,
            new ShellWindow(SettingsView::windowSize, QStringLiteral("Halcyra Settings"),
                            QStringLiteral("Settings"), rawValue(shown),
                            new SettingsView(*model_, shown)));
}

void AppDelegate::chooseFilesToUpload() {
    closePanel();
    QFileDialog dialog(nullptr, QStringLiteral("Choose files or folders to add to Halcyra."));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Upload"));
    // exec() blocks until the dialog closes; cancelling uploads nothing.
    if (dialog.exec() != QDialog::Accepted) return;
    uploadFiles(dialog.selectedUrls());
}

void AppDelegate::openInFiles() {
    model_->openInFinder(std::nullopt);
}

void AppDelegate::handleURL(const QString& text) {
    QUrl url;
    if (!parseURL(text, url)) return;
    // Only scheme, host and path: a query or fragment may carry a code or token.
    log_.info("url " + redactURL(url.toString().toStdString()));
    const UrlRoute route = routeURL(text.trimmed(), url);
    switch (route.target) {
        case UrlRoute::Target::panel:
            return status_->showPanel();
        case UrlRoute::Target::signedIn:
            // A visible onboarding window is kept with the view it has, where showOnboarding()
            // would replace it with a new one.
            if (onboardingWindow_ && onboardingWindow_->isVisible()) {
                closePanel();
                onboardingWindow_->front();
                return;
            }
            return showOnboarding({});
        case UrlRoute::Target::settings:
            return showSettings(route.argument);
        case UrlRoute::Target::freeUp:
            return showFreeUp();
        case UrlRoute::Target::setup:
            return showOnboarding(route.argument);
    }
}

void AppDelegate::openFiles(const QList<QUrl>& urls) {
    QList<QUrl> files;
    // Of two file URLs and one web URL, the two files go on; with no file left, not even the
    // signal is sent.
    for (const QUrl& url : urls) {
        if (url.isLocalFile()) files << url;
    }
    if (!files.isEmpty()) uploadFiles(files);
}

void AppDelegate::reopen() {
    status_->showPanel();
}

void AppDelegate::uploadFiles(const QList<QUrl>& files) {
    const std::string into(DriveMirror::rootId);
    std::vector<std::filesystem::path> paths;
    for (const QUrl& file : files) paths.emplace_back(file.toLocalFile().toStdString());
    // Sent before the model gets the paths, so directly connected listeners run ahead of the
    // upload.
    emit uploadRequested(files, QString::fromStdString(into));
    model_->upload(paths, into);
}

}  // namespace hc::app
