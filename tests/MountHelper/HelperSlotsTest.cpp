// The helper's connection slots: no number of uids without a user-database
// entry, and no number of users, keeps one more user out, nor fills its log.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "HelperFixture.h"
#include "HelperServer.h"

namespace {

using hc::HelperSlots;
using hc::MountHelperProtocol::Call;
using hctest::TestUser;
using Admission = HelperSlots::Admission;

TEST(HelperSlots, EachUidHasItsShareAndNewUidsFindRoom) {
    HelperSlots slots;
    struct Step {
        const char* what;
        uint32_t uid;
        int times;
        Admission admission;
    } steps[] = {
        {"a uid takes its share", 1, HelperSlots::maxPerUid, Admission::admitted},
        {"and no more", 1, 1, Admission::userFull},
        {"eleven more uids fill the shared slots", 0, 0, Admission::admitted},
        {"a new uid still gets one", 13, 1, Admission::admitted},
        {"but no second one", 13, 1, Admission::helperFull},
        {"fifteen more new uids get one each", 0, 0, Admission::admitted},
        {"then the helper is full", 29, 1, Admission::helperFull},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.uid == 0) {
            // The table's bulk steps: eleven uids of a full share, or fifteen of one slot.
            const bool shares = std::string(step.what).starts_with("eleven");
            for (uint32_t uid = shares ? 2 : 14; uid <= (shares ? 12u : 28u); ++uid)
                for (int i = 0; i < (shares ? HelperSlots::maxPerUid : 1); ++i)
                    ASSERT_EQ(slots.admit(uid), Admission::admitted) << "uid " << uid;
            continue;
        }
        for (int i = 0; i < step.times; ++i) EXPECT_EQ(slots.admit(step.uid), step.admission);
    }
    // A slot given back is free for a uid that holds none, not for one that does.
    slots.release(2);
    EXPECT_EQ(slots.admit(2), Admission::helperFull);
    EXPECT_EQ(slots.admit(29), Admission::admitted);
    EXPECT_EQ(slots.admit(30), Admission::helperFull);
}

// Refused uids reconnecting without pause get one log line each per
// interval, which counts what it stands for; the clock is moved by hand.
TEST(RefusalLog, LogsEachUidOncePerInterval) {
    using namespace std::chrono_literals;
    auto now = std::chrono::steady_clock::time_point(1h);
    hc::RefusalLog log(60s, [&] { return now; });
    struct Step {
        std::chrono::seconds later;
        uint32_t uid;
        std::vector<std::string> lines;
    } steps[] = {
        {0s, 100000, {"refused uid 100000"}},
        {0s, 100000, {}},
        {1s, 100001, {"refused uid 100001"}},
        {29s, 100000, {}},
        {29s, 100001, {}},
        // 100000's interval is over: its next refusal is logged with the two
        // before it.
        {1s, 100000, {"refused uid 100000 3 times since its last line"}},
        // 100001 was refused once after its line and then no more: a refusal
        // of another uid once its interval is over writes its count out, and
        // 100000, refused no more since its line, is forgotten.
        {61s, 100002, {"refused uid 100001 1 time since its last line", "refused uid 100002"}},
        {0s, 100000, {"refused uid 100000"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("uid " + std::to_string(step.uid) + " after " +
                     std::to_string(step.later.count()) + " s");
        now += step.later;
        EXPECT_EQ(log.refused(step.uid), step.lines);
    }

    // Twenty uids reconnecting a thousand times each in an interval: twenty
    // lines in it, and twenty in the next.
    for (int interval = 0; interval < 2; ++interval) {
        now += 10min;
        std::vector<std::string> lines;
        for (int round = 0; round < 1000; ++round)
            for (uint32_t uid = 200000; uid < 200020; ++uid) {
                auto more = log.refused(uid);
                lines.insert(lines.end(), more.begin(), more.end());
            }
        ASSERT_EQ(lines.size(), 20u) << "interval " << interval;
        if (interval == 1) {
            EXPECT_EQ(lines.front(), "refused uid 200001 999 times since its last line");
            EXPECT_EQ(lines.back(), "refused uid 200000 1000 times since its last line");
        }
    }
}

class MountHelperSlots : public hctest::HelperFixture {
  protected:
    void SetUp() override {
        HelperFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startHelper();
    }
};

// A uid the user database doesn't know (such as the subordinate uids a user
// may hold by the thousand) and root are answered as soon as they connect,
// before they take a slot: while many such uids hold connections open, a
// user's calls are answered.
TEST_F(MountHelperSlots, UidsWithoutAnEntryTakeNoSlot) {
    const std::string refused = hc::MountHelperProtocol::encodeAnswer(
        std::string(hc::HelperServer::refusedText));
    for (const TestUser* user : {&stranger, &root}) {
        SCOPED_TRACE(user->name);
        // Nothing sent: the answer comes all the same, at once.
        EXPECT_EQ(rawAs(*user, "", false), refused);
        EXPECT_EQ(reply(*user, {Call::version}), hc::HelperServer::refusedText);
    }
    std::vector<std::unique_ptr<hctest::UserChild>> held;
    for (uint32_t uid = 60301; uid < 60321; ++uid)
        held.push_back(holdAs(TestUser{uid, uid, "sub" + std::to_string(uid), ""},
                              HelperSlots::maxPerUid, ""));
    for (int call = 0; call < 10; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(reply(ann, {Call::version}), "1");
    }
    // Each holder inherited the hold of those before it: let go of the last first.
    while (!held.empty()) held.pop_back();
}

}  // namespace
