/*
 * Tests the three JSON record decoders, each of which returns an empty optional for any input it
 * refuses. The table-driven cases pin down the rules each record enforces. Malformed JSON and
 * non-object tops are refused, as are wrong types for known keys and bad UTF-8. Unknown keys are
 * skipped. The value tests then check that accepted fields come through exactly. A null field
 * reads the same as an absent one.
 */
#include "common/records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A select record needs "kind" as a string, and the empty string counts. Each of x, y, w, h and at
// may be a number, integer or fractional, or null. The whole input must be one object with nothing
// after it.
TEST(DecodeSelect, TypeRules) {
    struct Case {
        const char* json;
        bool valid;
    };
    const Case cases[] = {
        {R"({"kind":"person"})", true},
        {R"({"kind":"box","x":0.1,"y":0.2,"w":0.3,"h":0.4,"colour":"red","n":[1,{}]})", true},
        {R"({"kind":"point","x":1,"y":0,"at":3})", true},  // integers are numbers
        {R"({"kind":"point","x":null,"y":null,"w":null,"h":null,"at":null})", true},
        {R"({"kind":""})", true},
        {R"({})", false},
        {R"({"kind":null})", false},
        {R"({"kind":3})", false},
        {R"({"kind":["box"]})", false},
        {R"({"kind":"point","x":"0.5"})", false},
        {R"({"kind":"point","y":true})", false},
        {R"({"kind":"point","w":{}})", false},
        {R"({"kind":"point","at":"1"})", false},
        {R"({"kind":"box","x":1e999})", false},  // beyond a double: the JSON reader refuses it
        {R"([{"kind":"box"}])", false},
        {R"("box")", false},
        {"null", false},
        {"", false},
        {R"({"kind":"box")", false},
        {R"({"kind":"box"} x)", false},
        {"{\"kind\":\"\xff\"}", false},  // not UTF-8
    };
    // Streaming the JSON onto the expectation names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(tv::decode_select(c.json).has_value(), c.valid) << c.json;
}

TEST(DecodeSelect, Values) {
    // Here "y":1 is written as an integer and must read back as 1.0. The key w is null and h is
    // absent, and both must come out empty.
    const auto s = tv::decode_select(R"({"kind":"box","x":0.25,"y":1,"w":null,"at":-2.5})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, "box");
    EXPECT_EQ(s->x, 0.25);
    EXPECT_EQ(s->y, 1.0);
    EXPECT_FALSE(s->w);
    EXPECT_FALSE(s->h);
    EXPECT_EQ(s->at, -2.5);
}

// Every options key is optional, and null counts as absent. The key invert must be a boolean, not
// 1 or "true". Each track entry must be an object with numeric t, x and y, while extra keys inside
// an entry are allowed.
TEST(DecodeOpts, TypeRules) {
    struct Case {
        const char* json;
        bool valid;
    };
    const Case cases[] = {
        {R"({})", true},
        {R"({"feather":0,"invert":true,"track":[]})", true},
        {R"({"feather":null,"invert":null,"track":null})", true},
        {R"({"track":[{"t":0,"x":0.5,"y":0.5,"z":"extra"}]})", true},
        {R"({"invert":1})", false},
        {R"({"invert":"true"})", false},
        {R"({"feather":"2"})", false},
        {R"({"feather":false})", false},
        {R"({"track":{}})", false},
        {R"({"track":[{"x":0.5,"y":0.5}]})", false},
        {R"({"track":[{"t":0,"y":0.5}]})", false},
        {R"({"track":[{"t":0,"x":0.5}]})", false},
        {R"({"track":[{"t":null,"x":0.5,"y":0.5}]})", false},
        {R"({"track":[{"t":"0","x":0.5,"y":0.5}]})", false},
        {R"({"track":[{"t":0,"x":0.5,"y":0.5},3]})", false},
        {R"({"track":[null]})", false},
        {R"([])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tv::decode_opts(c.json).has_value(), c.valid) << c.json;
}

TEST(DecodeOpts, DefaultsAndValues) {
    // An empty object gives the defaults: feather 1.2, invert false and an empty track.
    const auto d = tv::decode_opts("{}");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->feather, 1.2);
    EXPECT_FALSE(d->invert);
    EXPECT_TRUE(d->track.empty());

    // A negative feather is accepted, so the decoder sets no lower bound on it.
    const auto o = tv::decode_opts(R"({"feather":-1,"invert":true,"track":[{"t":1,"x":0.1,"y":0.2},
                                                                {"t":2.5,"x":0.3,"y":0.4}]})");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->feather, -1.0);
    EXPECT_TRUE(o->invert);
    ASSERT_EQ(o->track.size(), 2u);
    EXPECT_EQ(o->track[1].t, 2.5);
    EXPECT_EQ(o->track[1].x, 0.3);
    EXPECT_EQ(o->track[1].y, 0.4);
}

// A seed needs both kind and at. The key index must be written as an integer literal within int64,
// from -9223372036854775808 up to 9223372036854775807. So 1.0 and 1e2 are refused even though they
// hold whole values.
TEST(DecodeSeed, TypeRules) {
    struct Case {
        const char* json;
        bool valid;
    };
    const Case cases[] = {
        {R"({"kind":"face","at":0})", true},
        {R"({"kind":"box","at":1.5,"x":0,"y":0,"w":0.5,"h":0.5,"extra":{"a":[]}})", true},
        {R"({"kind":"face","at":1,"index":null,"x":null})", true},
        {R"({"kind":"face","at":1,"index":-3})", true},
        {R"({"kind":"face","at":1,"index":9223372036854775807})", true},
        {R"({"kind":"face","at":1,"index":-9223372036854775808})", true},
        {R"({"kind":"face"})", false},
        {R"({"at":1})", false},
        {R"({"kind":null,"at":1})", false},
        {R"({"kind":"face","at":null})", false},
        {R"({"kind":"face","at":"1"})", false},
        {R"({"kind":"face","at":1,"index":1.5})", false},
        {R"({"kind":"face","at":1,"index":1.0})", false},  // written as a fraction
        {R"({"kind":"face","at":1,"index":1e2})", false},
        {R"({"kind":"face","at":1,"index":"1"})", false},
        {R"({"kind":"face","at":1,"index":9223372036854775808})", false},
        {R"({"kind":"face","at":1,"index":18446744073709551616})", false},
        {R"({"kind":"face","at":1,"w":[]})", false},
        {R"([{"kind":"face","at":1}])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tv::decode_seed(c.json).has_value(), c.valid) << c.json;
}

TEST(DecodeSeed, Values) {
    const auto s = tv::decode_seed(R"({"kind":"face","at":2,"index":9223372036854775807,"h":0.5})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, "face");
    EXPECT_EQ(s->at, 2.0);
    // INT64_MAX must come back exactly, which a trip through a double could not preserve.
    EXPECT_EQ(s->index, INT64_MAX);
    EXPECT_EQ(s->h, 0.5);
    EXPECT_FALSE(s->x);
}

// Hostile nesting is refused quickly, without exhausting the stack.
TEST(Records, DeepNestingIsRefusedNotFatal) {
    // All three decoders must refuse 100000 levels of nesting, whether in the whole input, in a
    // truncated value, or under a key the record otherwise ignores.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(tv::decode_select(deep));
    const std::string unclosed = R"({"kind":"box","x":)" + std::string(100000, '{');
    EXPECT_FALSE(tv::decode_opts(unclosed));
    const std::string in_extra =
        R"({"kind":"box","at":0,"e":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(tv::decode_seed(in_extra));

    // Moderate nesting in an ignored key is fine; brackets inside strings do not count.
    const std::string fine = R"({"kind":"box","at":0,"s":"\")" + std::string(300, '[') +
                             R"(","e":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(tv::decode_seed(fine));
}

}  // namespace
