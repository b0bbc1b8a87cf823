#include <gtest/gtest.h>

#include <string>

#include "FileProviderSupport/ExcludedNames.h"
#include "FileProviderSupport/HCProvider.h"

namespace {

TEST(ExcludedNames, MatchesTheBookkeepingFilesExactly) {
    const struct {
        std::string name;
        bool excluded;
    } cases[] = {
        {".DS_Store", true},
        {"._report.pdf", true},
        {"._", true},
        {".localized", true},
        {"Movie.mov.icloud", true},
        {".icloud", true},
        {std::string("Icon\r"), true},
        // Another case is another name.
        {".ds_store", false},
        {".DS_STORE", false},
        {".Localized", false},
        {"Movie.mov.ICLOUD", false},
        // "Icon" only with exactly one carriage return after it.
        {"Icon", false},
        {std::string("Icon\r\n"), false},
        {std::string("Icon \r"), false},
        // The rules look at the start and the end of the whole text.
        {"a._b", false},
        {"_.x", false},
        {".DS_Store.txt", false},
        {".icloud.txt", false},
        {"", false},
        {"folder/.DS_Store", false},
        {"report.pdf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name: " + c.name);
        EXPECT_EQ(hc::isExcludedName(c.name), c.excluded);
        EXPECT_EQ(hc::HCProvider::isExcluded(c.name), c.excluded);
    }
}

}  // namespace
