/*
 * Compares the full text of each message and payload, so a change in member order, spacing or
 * number format fails here just as a wrong value does.
 */
#include "shell/bridge_messages.h"

#include <gtest/gtest.h>

namespace {

TEST(BridgeMessages, Replies) {
    EXPECT_EQ(reply_message(7, true, R"({"jobId":"x"})"),
              R"({"kind":"reply","id":7,"ok":true,"value":{"jobId":"x"}})");
    EXPECT_EQ(reply_message(1, true, ""), R"({"kind":"reply","id":1,"ok":true,"value":null})");
    // The input holds real quotes and a real line break, while the expected raw string holds their
    // two-character escapes. The slash in </script> stays unescaped.
    EXPECT_EQ(reply_message(2, false, "bad \"path\"\n</script>"),
              R"({"kind":"reply","id":2,"ok":false,"error":"bad \"path\"\n</script>"})");
    // The largest uint64_t must come out in full decimal digits, and an empty error stays an empty
    // string instead of turning into null.
    EXPECT_EQ(reply_message(18446744073709551615ull, false, ""),
              R"({"kind":"reply","id":18446744073709551615,"ok":false,"error":""})");
}

TEST(BridgeMessages, Events) {
    EXPECT_EQ(event_message("show-about", R"({"version":"0.1.0"})"),
              R"({"kind":"event","event":"show-about","payload":{"version":"0.1.0"}})");
    EXPECT_EQ(event_message("x\"y", ""), R"({"kind":"event","event":"x\"y","payload":null})");
}

TEST(BridgeMessages, DropPayloads) {
    const std::string paths[] = {"/a/DJI_UP.JPG", "/b/c \"d\".dng"};
    EXPECT_EQ(drop_payload(DropKind::Drop, paths, 10, 20.5),
              R"({"type":"drop","paths":["/a/DJI_UP.JPG","/b/c \"d\".dng"],)"
              R"("position":{"x":10.0,"y":20.5}})");
    // Paths are passed in on purpose, to show that "over" leaves them out.
    EXPECT_EQ(drop_payload(DropKind::Over, paths, 1, 2),
              R"({"type":"over","paths":[],"position":{"x":1.0,"y":2.0}})");
    EXPECT_EQ(drop_payload(DropKind::Leave, {}, 0, 0),
              R"({"type":"leave","paths":[],"position":{"x":0.0,"y":0.0}})");
    EXPECT_EQ(drop_payload(DropKind::Enter, std::span(paths, 1), 0, 0),
              R"({"type":"enter","paths":["/a/DJI_UP.JPG"],"position":{"x":0.0,"y":0.0}})");
}

TEST(BridgeMessages, DialogResults) {
    const std::string two[] = {"/x/a.jpg", "/x/b.dng"};
    EXPECT_EQ(dialog_result({}, false), "null");
    EXPECT_EQ(dialog_result({}, true), "null");
    EXPECT_EQ(dialog_result(two, false), R"("/x/a.jpg")");
    // One path still comes back as a list when `multiple` is true.
    EXPECT_EQ(dialog_result(std::span(two, 1), true), R"(["/x/a.jpg"])");
    EXPECT_EQ(dialog_result(two, true), R"(["/x/a.jpg","/x/b.dng"])");
}

} // namespace
