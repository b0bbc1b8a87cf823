/*
 * Checks the effective uid and, for root, puts the reason in the log and on standard error before
 * trying a window, so the text is out even while the message box waits. Nothing here ends the
 * process: the caller must stop when it gets true.
 */
#include "Shell/RootRefusal.h"

#include <QApplication>
#include <QMessageBox>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "Platform/Log.h"

namespace hc::app {

void sayStartRefused(std::string_view reason) {
    static const Logger log("app.halcyra", "app");
    const std::string text(reason);
    log.error(text);
    std::fprintf(stderr, "halcyra: %s\n", text.c_str());
    // The platforms without a display draw nowhere a window could be read.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Halcyra"), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.exec();
}

bool refusedAsRoot() {
    if (geteuid() != 0) return false;
    sayStartRefused(rootRefusal);
    return true;
}

}  // namespace hc::app
