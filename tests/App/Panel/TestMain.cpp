// The panel's tests run on the harness's QApplication against one
// development service in test mode, whose address becomes the configured
// server. Numbers and month names are English (United States), local time a
// fixed zone; both are set before any thread starts.

#include <QLocale>

#include "App/Support/ServiceMain.h"

int main(int argc, char** argv) {
    return hctest::app::runWithService(
        argc, argv, {.timeZone = "Europe/Berlin", .privateDataHome = true, .afterApplication = [] {
                         QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
                     }});
}
