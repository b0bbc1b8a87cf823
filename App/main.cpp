// The Halcyra tray application.
//
// `halcyra --version` prints the version and exits. Otherwise the application
// starts, registers its typeface and, until its shell is built, exits at once.

#include <QApplication>
#include <cstdio>
#include <cstring>

#include "Brand/AppIconView.h"
#include "Brand/BrandFont.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("halcyra %s\n", HC_VERSION);
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halcyra"));
    QApplication::setApplicationVersion(QStringLiteral(HC_VERSION));
    QApplication::setWindowIcon(hc::AppIconView::icon());
    hc::BrandFont::registered();
    return 0;
}
