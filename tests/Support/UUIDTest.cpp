/*
 * Checks that generated UUIDs are well formed and distinct, and which texts the validator refuses.
 */
#include <gtest/gtest.h>

#include <set>

#include "Support/UUID.h"

TEST(UUID, IsCanonicalVersion4AndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = hc::makeUUID();
        ASSERT_TRUE(hc::isUUID(id)) << id;
        // Index 14 opens the third group (8 + 1 + 4 + 1) and index 19 the fourth.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(UUID, RejectsMalformedText) {
    for (const char* bad :
         {"", "3F2504E0-4F89-41D3-9A0C-0305E82C330", "3F2504E0x4F89-41D3-9A0C-0305E82C3301",
          "3F2504E0-4F89-41D3-9A0C-0305E82C33G1", "../../etc/passwd"}) {
        EXPECT_FALSE(hc::isUUID(bad)) << bad;
    }
    // Lowercase digits are accepted too.
    EXPECT_TRUE(hc::isUUID("3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
}
