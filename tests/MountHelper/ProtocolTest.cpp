/*
 * Pins the text that goes between client and helper: one JSON object on a line, requests checked
 * by coding and decoding them, answers compared byte for byte. The last test makes a call to a
 * socket that isn't there and expects the system's reason in the result.
 */
#include <gtest/gtest.h>

#include "MountHelperProtocol.h"

namespace {

namespace protocol = hc::MountHelperProtocol;
using protocol::Call;
using protocol::Request;

TEST(HelperProtocol, RequestsSurviveTheirCoding) {
    for (const Request& r :
         {Request{Call::version}, Request{Call::prepareMountPoint}, Request{Call::mount},
          Request{Call::unmount, true}, Request{Call::unmount, false}}) {
        std::string line = protocol::encodeRequest(r);
        SCOPED_TRACE(line);
        ASSERT_EQ(line.back(), '\n');
        // The newline ends a message, so a second one inside would split the request for a line
        // reader.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(protocol::decodeRequest(line), r);
    }
}

TEST(HelperProtocol, MalformedRequestsAreRefused) {
    for (const char* line : {
             "",
             "garbage",
             "[\"version\"]",
             "{}",
             "{\"call\":1}",
             "{\"call\":\"reboot\"}",
             "{\"call\":\"Version\"}",
             "{\"call\":\"unmount\"}",
             "{\"call\":\"unmount\",\"force\":\"yes\"}",
             "{\"call\":\"version\"",
         }) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(protocol::decodeRequest(line));
    }
    // members it doesn't know are ignored, a uid among them
    EXPECT_EQ(protocol::decodeRequest("{\"call\":\"mount\",\"uid\":0}"), Request{Call::mount});
}

TEST(HelperProtocol, AnswersCarryNoneOrTheText) {
    EXPECT_EQ(protocol::encodeAnswer(std::nullopt), "{\"reply\":null}\n");
    EXPECT_EQ(protocol::encodeAnswer("Couldn't \"x\""), "{\"reply\":\"Couldn't \\\"x\\\"\"}\n");
    // a tool's output that isn't UTF-8 still makes an answer
    EXPECT_EQ(protocol::encodeAnswer(std::string("a\xff")), "{\"reply\":\"a\xEF\xBF\xBD\"}\n");
}

TEST(HelperProtocol, CallWithoutAHelperSaysWhy) {
    auto a = protocol::call("/nonexistent/helper.sock", {Call::version},
                            std::chrono::milliseconds(2000));
    EXPECT_FALSE(a.answered);
    EXPECT_EQ(a.error, "No such file or directory");
}

}  // namespace
