// E-mail normalisation and the address pattern.
#include <gtest/gtest.h>

#include "security/email.h"

namespace {

TEST(SanitizeEmail, NormalisesAcceptedAddresses) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"  Ana.Maria+Tag@Example.COM ", "ana.maria+tag@example.com"},
        {"x@y.zz", "x@y.zz"},
        {"a..b.@c..d-e.fgh", "a..b.@c..d-e.fgh"},
        {"_%+-.@0-9.ab", "_%+-.@0-9.ab"},
        {"admin@kelvra.local", "admin@kelvra.local"},
        // Unicode white space around, including a trailing line break.
        {"\u00a0\u3000a@b.cd\u2003\n", "a@b.cd"},
        // The Unicode lower-case mapping, not an ASCII shortcut: KELVIN SIGN becomes "k".
        {"\u212Aelvin@X.io", "kelvin@x.io"},
    };
    for (const auto& c : cases) {
        std::string error = "untouched";
        auto got = security::SanitizeEmail(c.in, &error);
        ASSERT_TRUE(got) << "refused: " << c.in;
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(error, "untouched");
    }
}

TEST(SanitizeEmail, RefusesWhatDoesNotLookLikeAnAddress) {
    const std::string cases[] = {
        "",
        "   ",
        "plain",
        "a@@b.com",
        "a@b@c.com",
        "a b@c.com",
        "@b.com",
        "a@.com",
        "a@b.c",
        "a@b.c0m",
        "a@b.com.",
        "a@com",
        "a#b@c.com",
        "a@b_c.com",
        "\u00c4b@x.com",  // lower-cases to a letter outside ASCII
        "a@b.com\nxyz",   // the end of the pattern is the end of the text only
        "a@b.com\xff",
    };
    for (const auto& in : cases) {
        std::string error;
        EXPECT_FALSE(security::SanitizeEmail(in, &error)) << "accepted: " << in;
        EXPECT_EQ(error, "email inválido") << in;
    }
}

}  // namespace
