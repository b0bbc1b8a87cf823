// The program's views run on the harness's offscreen QApplication against one
// development service in test mode.

#include "App/Support/ServiceMain.h"

int main(int argc, char** argv) {
    return hctest::app::runWithService(argc, argv);
}
