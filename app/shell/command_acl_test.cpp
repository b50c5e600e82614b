/*
 * Pins down the command table and the refusal wording, and also the policy text and origin check
 * from content_policy.h. The two table-driven tests put each input into SCOPED_TRACE, so a failure
 * names the entry that broke.
 */
#include "shell/command_acl.h"

#include <gtest/gtest.h>

#include "core/page_commands.h"
#include "shell/content_policy.h"

namespace {

TEST(CommandAcl, RoutesEveryKey) {
    struct Case {
        const char* key;
        CommandRoute route;
    };
    // The refused keys include near misses, such as changed letter case, a trailing space and
    // other commands of the dialog plug-in, so a looser comparison or a prefix match would fail.
    const Case kCases[] = {
        {"get_capabilities", CommandRoute::Core},
        {"inspect_pair", CommandRoute::Core},
        {"render_preview", CommandRoute::Core},
        {"start_export", CommandRoute::Core},
        {"cancel_job", CommandRoute::Core},
        {"reveal_in_folder", CommandRoute::Core},
        {"open_orbelune_products", CommandRoute::Core},
        {"open_orbelune_design", CommandRoute::Core},
        {"open_support_email", CommandRoute::Core},
        {"plugin:dialog|open", CommandRoute::DialogOpen},
        {"plugin:dialog|save", CommandRoute::DialogSave},
        {"Get_Capabilities", CommandRoute::Refused},
        {"get_capabilities ", CommandRoute::Refused},
        {"plugin:dialog|message", CommandRoute::Refused},
        {"plugin:dialog|ask", CommandRoute::Refused},
        {"plugin:dialog|OPEN", CommandRoute::Refused},
        {"plugin:shell|execute", CommandRoute::Refused},
        {"plugin:shell|spawn", CommandRoute::Refused},
        {"plugin:shell|kill", CommandRoute::Refused},
        {"plugin:shell|open", CommandRoute::Refused},
        {"plugin:window|set_title", CommandRoute::Refused},
        {"", CommandRoute::Refused},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(route_command(c.key), c.route);
    }
    // Catches a tenth name added to the core's table without a case above, which the loop alone
    // would not notice.
    EXPECT_EQ(page_command_names().size(), 9u);
}

TEST(CommandAcl, RefusalText) {
    EXPECT_EQ(acl_refusal_text("plugin:window|set_title"),
              "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(acl_refusal_text("Get_Capabilities"), "Command Get_Capabilities not allowed by ACL");
}

TEST(ContentPolicy, ExactText) {
    EXPECT_EQ(content_security_policy(), "default-src 'self'; img-src 'self' asset: blob: data:; "
                                         "style-src 'self' 'unsafe-inline'; connect-src ipc:");
}

TEST(ContentPolicy, PageOrigin) {
    struct Case {
        const char* uri;
        bool ok;
    };
    const Case kCases[] = {
        {"orbelune://localhost", true},
        {"orbelune://localhost/", true},
        {"orbelune://localhost/index.html?x=1", true},
        {"orbelune://localhost#a", true},
        {"orbelune://localhost.evil.example/", false},
        {"orbelune://localhostx/", false},
        {"orbelune://other/", false},
        {"http://localhost/", false},
        {"asset://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_page_origin_uri(c.uri), c.ok);
    }
}

} // namespace
