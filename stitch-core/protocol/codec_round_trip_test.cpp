// Both programs' codecs against each other: what one side writes, the other reads back to equal
// values. Records are compared by writing them again: the float form is the shortest that reads
// back to the same 32-bit pattern, so equal text means equal bits.

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "protocol/argument_reader.h"
#include "protocol/event_json.h"
#include "protocol/event_reader.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/record_writer.h"
#include "protocol/request_decode.h"
#include "protocol/request_json.h"

namespace {

// Draws the test values from one seeded engine, so a failing seed can be run again with the same
// values. below takes a remainder instead of using a standard distribution, whose results differ
// between library implementations; n must not be 0. Changing the number or order of draws in one
// method shifts whatever is drawn after it.
struct Random {
    std::mt19937_64 engine;
    uint64_t bits() { return engine(); }
    bool flip() { return bits() & 1; }
    template <class T> T below(uint64_t n) { return static_cast<T>(bits() % n); }

    // Gives finite values alone. NaN and the infinities are written as null, which the event
    // reader refuses for a plain float, so they could not make the round trip.
    float f32() {
        static constexpr float kSpecial[] = {0.0f,  -0.0f, FLT_MAX, -FLT_MAX, FLT_TRUE_MIN, FLT_MIN,
                                             1e12f, 1e13f, 1e-6f,   1e-7f,    0.1f,         180.0f};
        // One draw in four comes from the list, because signed zero, the range limits and the
        // smallest denormal would hardly turn up among random patterns.
        if (below<int>(4) == 0) return kSpecial[below<size_t>(std::size(kSpecial))];
        while (true) {
            // Reinterprets 32 random bits as a float, so exponents of every size are equally
            // likely instead of values crowding into one range. Patterns with all exponent bits
            // set, about 1 in 256, are NaN or infinite and are drawn again.
            const uint32_t pattern = static_cast<uint32_t>(bits());
            float value;
            std::memcpy(&value, &pattern, sizeof value);
            if (std::isfinite(value)) return value;
        }
    }
    // Text with quotes, reverse solidi, controls and letters beyond ASCII.
    std::string text() {
        // Multi-byte letters are whole pieces, so joining pieces in whatever order still gives
        // valid UTF-8. Split sequences would test something else.
        static const char* kPieces[] = {
            "a",    "Z",    "\"", "\\",   "\t",       "\r",           "\n",
            "\x01", "\x1f", "/",  "\x7f", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x93\xB7",
            " "};
        std::string out;
        // Gives 0 to 11 pieces, so the empty string is covered too.
        const size_t n = below<size_t>(12);
        for (size_t i = 0; i < n; ++i)
            out += kPieces[below<size_t>(std::size(kPieces))];
        return out;
    }
    Uuid uuid() {
        Uuid id;
        // Fills all the bytes at random without setting version or variant bits, so the readers
        // must accept identifiers that follow no UUID version.
        for (auto& b : id.bytes)
            b = static_cast<uint8_t>(bits());
        return id;
    }
    // Elements of a braced list are evaluated from left to right, which ties the draws to member
    // order. With function arguments in parentheses the order would be up to the compiler, and one
    // seed could give different values.
    LensTransform lens() { return {f32(), f32(), f32(), f32(), f32()}; }
    ColorAdjustments color() {
        return {static_cast<uint16_t>(bits()),
                f32(),
                f32(),
                f32(),
                f32(),
                f32(),
                f32(),
                f32(),
                f32(),
                f32(),
                f32(),
                f32(),
                f32()};
    }
    // Numbers are drawn without regard to sensible ranges, version fields included. The round
    // trips therefore also require that decoding passes such values on instead of rejecting them.
    StitchSettings settings() {
        return {text(),
                static_cast<uint16_t>(bits()),
                text(),
                static_cast<uint32_t>(bits()),
                f32(),
                f32(),
                lens(),
                lens(),
                SphereRotation{f32(), f32(), f32()},
                color(),
                flip(),
                flip(),
                static_cast<uint8_t>(bits())};
    }
    SourceInfo source() {
        // The bounds given to below must stay within the enumerators of each type. The cast is
        // unchecked, so a larger bound would yield a value that has no name to write.
        SourceInfo s{text(),
                     below<SourceRole>(3),
                     below<SourceFormat>(2),
                     static_cast<uint32_t>(bits()),
                     static_cast<uint32_t>(bits()),
                     static_cast<uint16_t>(bits()),
                     std::nullopt,
                     false,
                     std::nullopt,
                     std::nullopt};
        // Optional members start empty and are filled on a coin flip, so both the null form and
        // the value form get written and read.
        if (flip()) s.camera = text();
        s.rawCapable = flip();
        if (flip()) s.iso = f32();
        if (flip()) s.baselineExposureEv = f32();
        return s;
    }

    // Picks one of the four request alternatives with equal chance; the default label takes the
    // draw 3, so every path returns. A new alternative needs a case here and a larger bound, or
    // the round trips will not reach it.
    WorkerRequest request() {
        switch (below<int>(4)) {
        case 0:
            return GetCapabilitiesRequest{3, uuid()};
        case 1:
            return InspectPairRequest{3, uuid(), text(), text()};
        case 2:
            return RenderPreviewRequest{3,      uuid(), uuid(),     text(),
                                        text(), text(), settings(), flip()};
        default:
            return StartExportRequest{3,
                                      uuid(),
                                      uuid(),
                                      text(),
                                      text(),
                                      settings(),
                                      ExportRequest{text(), below<OutputFormat>(4),
                                                    static_cast<uint8_t>(bits()), flip(), text()}};
        }
    }

    // Works like request() for the six event alternatives, with default taking the draw 5.
    WorkerEvent event() {
        switch (below<int>(6)) {
        case 0:
            return ProgressEvent{uuid(), JobProgress{uuid(), below<ProgressStage>(7),
                                                     static_cast<uint8_t>(bits()), text()}};
        case 1: {
            Capabilities c{text(), flip(), {}, static_cast<uint32_t>(bits())};
            // The count is drawn once, when the loop starts, and gives 0 to 5 formats. Repeats can
            // occur, so a reader that dropped duplicates would fail the comparison.
            for (size_t n = below<size_t>(6); n > 0; --n)
                c.outputFormats.push_back(below<OutputFormat>(4));
            return CapabilitiesEvent{uuid(), c};
        }
        case 2: {
            PairInfo p{uuid(), source(),    source(), {}, static_cast<uint32_t>(bits()),
                       flip(), std::nullopt};
            for (size_t n = below<size_t>(4); n > 0; --n)
                p.warnings.push_back(text());
            if (flip()) p.suggestedSphere = SphereRotation{f32(), f32(), f32()};
            return PairInspectedEvent{uuid(), p};
        }
        case 3: {
            PreviewInfo p{text(),
                          static_cast<uint32_t>(bits()),
                          static_cast<uint32_t>(bits()),
                          flip(),
                          f32(),
                          f32(),
                          f32(),
                          text(),
                          std::nullopt};
            if (flip()) p.suggestedColor = color();
            return PreviewReadyEvent{uuid(), p};
        }
        case 4:
            return ExportCompleteEvent{uuid(), uuid(), text()};
        default: {
            // job_id stays empty in about half the cases, so both null and an identifier are
            // written.
            FailedEvent f{uuid(), std::nullopt, below<ErrorCode>(12), text()};
            if (flip()) f.job_id = uuid();
            return f;
        }
        }
    }
};

// Writing a request can fail, unlike writing an event. The check is EXPECT because the ASSERT
// macros return without a value and so need a void function.
std::string request_text(const WorkerRequest& request) {
    std::string out;
    auto ok = serialize_worker_request(request, out);
    EXPECT_TRUE(ok);
    return out;
}

std::string event_text(const WorkerEvent& event) {
    std::string out;
    serialize_worker_event(event, out);
    return out;
}

// Writes a request, reads it and writes the result again, then compares the two texts. ASSERT
// leaves this helper at the first request that cannot be read, which also protects the
// dereferences below it; a mere difference in text lets the loop go on.
void requests_reach_the_worker_unchanged(uint64_t seed) {
    Random random{std::mt19937_64(seed)};
    for (int i = 0; i < 500; ++i) {
        const WorkerRequest original = random.request();
        const std::string text = request_text(original);
        auto read = deserialize_worker_request(text);
        ASSERT_TRUE(read) << to_text(read.error()) << "\n" << text;
        // Comparing the alternative first reports a wrong variant as such, ahead of a long text
        // difference.
        ASSERT_EQ(read->index(), original.index());
        EXPECT_EQ(request_text(*read), text);
    }
}

void events_reach_the_app_unchanged(uint64_t seed) {
    Random random{std::mt19937_64(seed)};
    for (int i = 0; i < 500; ++i) {
        const WorkerEvent original = random.event();
        const std::string line = event_text(original);
        auto read = deserialize_worker_event(line);
        ASSERT_TRUE(read) << to_text(read.error()) << "\n" << line;
        ASSERT_EQ(read->index(), original.index());
        EXPECT_EQ(event_text(*read), line);
        // A relayed progress payload is the worker's own bytes.
        if (const auto* progress = std::get_if<ProgressEvent>(&*read)) {
            // Writes the decoded payload by itself and compares it with the same stretch of the
            // line. The marker "payload": has 10 characters, and the 11 also takes off the event's
            // closing brace: with a line of 100 and the marker at 62, the payload starts at 72 and
            // has 100 - 62 - 11 = 27 characters, up to offset 98. The search cannot stop inside a
            // text member, since quotes there are escaped.
            std::string payload;
            ASSERT_TRUE(write_wire_record(progress->payload, payload));
            const size_t at = line.find(R"("payload":)");
            EXPECT_EQ(line.substr(at + 10, line.size() - at - 11), payload);
        }
    }
}

// The same value with every object written as the array of its member values, in order: the
// positional form every reader accepts. The writer puts a family's tag first, so a request or
// event becomes [tag, fields...]. A reader whose positions disagree with the writer's keys
// reads such text into the wrong members (or fails).
void append_as_arrays(const JsonValue& value, std::string& out) {
    // Recurses through the value and appends to out. Scalars keep their JSON form, while
    // {"a":1,"b":{"c":null}} becomes [1,[null]]. A null member has to stay as an element, or the
    // later ones would move up a position.
    switch (value.kind()) {
    case JsonValue::Kind::Null:
        out += "null";
        return;
    case JsonValue::Kind::Bool:
        out += value.as_bool() ? "true" : "false";
        return;
    case JsonValue::Kind::Unsigned:
        out += std::to_string(value.as_unsigned());
        return;
    case JsonValue::Kind::Signed:
        out += std::to_string(value.as_signed());
        return;
    // Shortest double form of a float that was written as the shortest 32-bit form: reads back
    // to the same 32-bit value.
    case JsonValue::Kind::Float:
        out += format_f64(value.as_float());
        return;
    case JsonValue::Kind::String:
        append_json_string(out, value.as_string());
        return;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: {
        out.push_back('[');
        bool first = true;
        // Puts the comma before each item except the first, so an empty array or object gives []
        // and no comma trails.
        auto item = [&](const JsonValue& v) {
            if (!first) out.push_back(',');
            first = false;
            append_as_arrays(v, out);
        };
        if (value.kind() == JsonValue::Kind::Array)
            for (const JsonValue& v : value.items())
                item(v);
        else
            for (const JsonMember& m : value.members())
                item(m.value);
        out.push_back(']');
        return;
    }
    }
}

// Returns an empty string if the text does not parse. The caller's read then fails as well, next
// to the failure recorded here.
std::string as_arrays(std::string_view text) {
    JsonReader reader{text};
    auto value = read_json_value(reader);
    EXPECT_TRUE(value) << text;
    std::string out;
    if (value) append_as_arrays(*value, out);
    return out;
}

// Turns writer output into positional form, reads it, and writes it again in keyed form. Comparing
// with the first keyed text shows two members that changed places, even when both have the same
// type.
TEST(CodecRoundTrip, ArrayFormsReadIntoTheSameMembers) {
    Random random{std::mt19937_64(3)};
    for (int i = 0; i < 200; ++i) {
        const WorkerRequest request = random.request();
        const std::string text = request_text(request);
        auto read = deserialize_worker_request(as_arrays(text));
        ASSERT_TRUE(read) << to_text(read.error()) << "\n" << as_arrays(text);
        EXPECT_EQ(request_text(*read), text);

        const WorkerEvent event = random.event();
        const std::string line = event_text(event);
        auto event_read = deserialize_worker_event(as_arrays(line));
        ASSERT_TRUE(event_read) << to_text(event_read.error()) << "\n" << as_arrays(line);
        EXPECT_EQ(event_text(*event_read), line);

        // Settings are also read on their own, through parse_argument_text and
        // deserialize_stitch_settings, so this path is held to the same positions as the request
        // reader.
        const StitchSettings settings = random.settings();
        std::string settings_text;
        ASSERT_TRUE(write_wire_record(settings, settings_text));
        auto argument = parse_argument_text(as_arrays(settings_text));
        ASSERT_TRUE(argument);
        auto settings_read = deserialize_stitch_settings(*argument);
        ASSERT_TRUE(settings_read) << settings_read.error();
        std::string settings_again;
        ASSERT_TRUE(write_wire_record(*settings_read, settings_again));
        EXPECT_EQ(settings_again, settings_text);
    }
}

// The three tests use different seeds, so they do not run over the same sequence of values.
TEST(CodecRoundTrip, AppRequestsThroughTheWorkersReader) {
    requests_reach_the_worker_unchanged(1);
}
TEST(CodecRoundTrip, WorkerEventsThroughTheAppsReader) {
    events_reach_the_app_unchanged(2);
}

} // namespace
