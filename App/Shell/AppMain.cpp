#include "Shell/AppMain.h"

#include <QApplication>

#include "Brand/AppIconView.h"
#include "Model/MainThread.h"
#include "SelfTest/AppSelfTest.h"
#include "Shell/AppDelegate.h"
#include "Shell/RootRefusal.h"
#include "Shell/SingleInstance.h"
#include "Snapshot/Snapshots.h"
#include "Storage/HCPaths.h"

namespace hc::app {

std::optional<std::filesystem::path> claimDataFolder(const std::filesystem::path& folder) {
    const HCPaths::DataFolderCheck data = HCPaths::claim(folder);
    if (!data.refusal) return data.folder;
    sayStartRefused(*data.refusal);
    return std::nullopt;
}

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
    const std::optional<std::filesystem::path> dataFolder = claimDataFolder(HCPaths::configured());
    if (!dataFolder) return 1;
    if (refusedAsRoot()) return 1;
    // Everything of the application works in the folder as checked from now
    // on (threads run already: the override, not HC_HOME).
    HCPaths::setSharedOverride(*dataFolder);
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
