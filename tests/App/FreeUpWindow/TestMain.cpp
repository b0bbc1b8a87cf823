// The Free Up Space window's tests run on the harness's offscreen QApplication
// against one development service in test mode, in UTC, with the Trash in a
// temporary data home.

#include "App/Support/ServiceMain.h"

int main(int argc, char** argv) {
    return hctest::app::runWithService(argc, argv, {.timeZone = "UTC", .privateDataHome = true});
}
