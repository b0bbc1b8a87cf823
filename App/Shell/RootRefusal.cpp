#include "Shell/RootRefusal.h"

#include <QApplication>
#include <QMessageBox>

#include <unistd.h>

#include <cstdio>

#include "Platform/Log.h"

namespace hc::app {

bool refusedAsRoot() {
    if (geteuid() != 0) return false;
    static const Logger log("app.halcyra", "app");
    log.error(rootRefusal);
    std::fprintf(stderr, "halcyra: %s\n", rootRefusal);
    // The platforms without a display draw nowhere a window could be read.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Halcyra"),
                        QString::fromUtf8(rootRefusal), QMessageBox::Ok);
        box.exec();
    }
    return true;
}

}  // namespace hc::app
