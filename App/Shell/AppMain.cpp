#include "Shell/AppMain.h"

#include <QApplication>

#include <cstdio>

#include "Brand/AppIconView.h"
#include "Model/MainThread.h"
#include "SelfTest/AppSelfTest.h"
#include "Shell/AppDelegate.h"
#include "Shell/RootRefusal.h"
#include "Shell/SingleInstance.h"
#include "Platform/Log.h"
#include "Snapshot/Snapshots.h"
#include "Storage/HCPaths.h"

namespace hc::app {

namespace {

// The data folder holds the session the application signs in with: one that
// another user owns or could swap is refused, and the application doesn't
// start (it picks no other folder on a guess).
bool usableDataFolder() {
    const auto refusal = HCPaths::refusal(HCPaths::shared());
    if (!refusal) return true;
    static const Logger log("app.halcyra", "app");
    log.error(*refusal);
    std::fprintf(stderr, "halcyra: %s\n", refusal->c_str());
    return false;
}

}  // namespace

LaunchMode chooseMode(const QStringList& arguments) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != QLatin1String("--snapshot")) continue;
        if (i + 1 < arguments.size()) return {LaunchMode::Kind::snapshot, arguments[i + 1]};
        break;
    }
    if (arguments.contains(QStringLiteral("--app-selftest")))
        return {LaunchMode::Kind::selfTest, {}};
    return {};
}

int runApplication(int argc, char** argv) {
    // The platform of the windowless modes must be chosen before the
    // application exists: both run without a display.
    QStringList rawArguments;
    for (int i = 0; i < argc; ++i) rawArguments << QString::fromLocal8Bit(argv[i]);
    const LaunchMode::Kind early = chooseMode(rawArguments).kind;
    if (early == LaunchMode::Kind::snapshot) Snapshots::prepareProcess();
    if (early == LaunchMode::Kind::selfTest) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halcyra"));
    QApplication::setOrganizationName(QStringLiteral("Halcyra"));
    QApplication::setApplicationVersion(QStringLiteral(HC_VERSION));
    QApplication::setWindowIcon(AppIconView::icon());
    // Only the tray icon keeps the application: closing windows never quits it.
    QApplication::setQuitOnLastWindowClosed(false);

    const QStringList arguments = QApplication::arguments();
    const LaunchMode mode = chooseMode(arguments);
    if (mode.kind == LaunchMode::Kind::snapshot) return Snapshots::run(mode.folder);
    if (mode.kind == LaunchMode::Kind::selfTest) return AppSelfTest::start();

    const InstanceRequest request = requestFromArguments(arguments);
    SingleInstance instance;
    if (!instance.listen()) {
        // Another instance runs: hand it the request and go.
        return SingleInstance::send(request) ? 0 : 1;
    }
    if (!usableDataFolder()) return 1;
    if (refusedAsRoot()) return 1;
    installMainThreadNotify();
    AppDelegate delegate(AppDelegate::Options{});
    delegate.launch();
    delegate.attach(instance);
    for (const QString& url : request.urls) delegate.handleURL(url);
    QList<QUrl> files;
    for (const QString& path : request.files) files << QUrl::fromLocalFile(path);
    delegate.openFiles(files);
    return app.exec();
}

}  // namespace hc::app
