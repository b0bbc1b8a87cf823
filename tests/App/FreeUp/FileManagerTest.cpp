// The desktop's file manager over D-Bus, against a fake FileManager1.

#include "FakeFileManager.h"
#include "FreeUpFixture.h"
#include "Model/MainThread.h"

using namespace freeuptest;

TEST(DBusFileManagerTest, FoldersOpenAndItemsShowSelectedAsFileURIs) {
    FakeFileManager fake;
    ASSERT_TRUE(fake.registered());
    DBusFileManager files;
    // The fake answers on its own connection, served by this event loop: the
    // calls go out from a worker so that the loop keeps running.
    bool done = false;
    hc::app::runThenOnMain<int>(
        &fake, {},
        [&files] {
            files.openFolder("/Volumes/Halcyra/Films");
            files.showItem("/Volumes/Halcyra/Films/Cut #1.mov");
            return 0;
        },
        [&](int) { done = true; }, [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{"folders file:///Volumes/Halcyra/Films",
                                        "items file:///Volumes/Halcyra/Films/Cut%20%231.mov"}));
}
