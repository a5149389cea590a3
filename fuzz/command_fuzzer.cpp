// Fuzzer of the page's commands: a run of script messages (value trees made
// from the fuzz bytes, mostly near-valid commands with hostile numbers),
// camera frames, world-map answers and resign-active notices, handed to a
// fresh controller over the test doubles, with the virtual clock moving on
// so that timers, debounced saves and delayed pauses run. Crashes and
// sanitizer reports are the findings; in addition a world-map file, once
// written, must always decode. Single-threaded.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "app/ARViewController.h"
#include "platform/WorldMapArchive.h"
#include "tests/support/TestPlatform.h"

namespace {

using kestrel::Value;
using kestrel::ValueMember;

// Both limits are enforced in value(): a call at depth 32 or beyond yields a null, and so does
// every call after the 4096th of one input.
constexpr int kMaxDepth = 32;
constexpr int kMaxNodes = 4096;
constexpr int kMaxSteps = 48;

// addMembers() and text() index this table with the literal range 0 to 8, so it must keep at least
// nine entries, and a tenth is not drawn until both ranges grow.
const char* const kKeys[] = {"type", "eyes", "x", "w", "shift", "crop", "id", "p", "q"};
// The second row varies the first by case, a trailing space or a plural, and adds the empty
// string. typeName() takes the size from the array, so entries can be added freely.
const char* const kTypes[] = {"start", "stop", "layout",  "anchor", "removeAnchor", "resetMap",
                              "Start", "STOP", "layout ", "",       "anchors",      "resetmap"};

// Builds value trees from the fuzz bytes, within a depth and a node budget.
class ValueDecoder {
public:
    explicit ValueDecoder(FuzzedDataProvider& in) : in_(in) {}

    // Mostly a dictionary that starts with a "type"; sometimes anything.
    Value message() {
        // One message in eight or so may be any value, not just a dictionary. Once the bytes run
        // out the draw gives 0, and value() then returns a null.
        if (in_.ConsumeIntegralInRange(0, 7) == 0) return value(0);
        Value body = Value::dictionary({{"type", Value::string(typeName())}});
        addMembers(body, 0);
        return body;
    }

private:
    Value value(int depth) {
        if (++nodes_ > kMaxNodes || depth >= kMaxDepth || in_.remaining_bytes() == 0) return Value();
        switch (in_.ConsumeIntegralInRange(0, 7)) {
        case 0: return Value();
        case 1:
        case 2: return Value::number(number());
        case 3: return Value::string(text());
        case 4:
        case 5: return array(depth);
        default: {
            Value d = Value::dictionary();
            addMembers(d, depth);
            return d;
        }
        }
    }

    Value array(int depth) {
        // Half the arrays stay short (up to 6 items) and half may reach 64. The count is only an
        // upper limit, as the loop also ends with the input.
        size_t count = in_.ConsumeIntegralInRange<size_t>(0, in_.ConsumeBool() ? 6 : 64);
        std::vector<Value> items;
        for (size_t i = 0; i < count && in_.remaining_bytes() > 0; ++i) items.push_back(value(depth + 1));
        return Value::array(std::move(items));
    }

    void addMembers(Value& dictionary, int depth) {
        size_t count = in_.ConsumeIntegralInRange<size_t>(0, 8);
        for (size_t i = 0; i < count && in_.remaining_bytes() > 0; ++i) {
            std::string key = in_.ConsumeIntegralInRange(0, 9) < 9 ? kKeys[in_.ConsumeIntegralInRange(0, 8)]
                                                                   : in_.ConsumeRandomLengthString(8);
            // Half the values ignore the key, so a known key also turns up with the wrong kind of
            // value.
            Value v = in_.ConsumeBool() ? shapedFor(key, depth + 1) : value(depth + 1);
            // Appending does not look for an existing key, so a dictionary can hold duplicates,
            // such as a second "type" after the one message() puts first. The key is moved only
            // here, after shapedFor() has read it.
            dictionary.members().push_back(ValueMember{std::move(key), std::move(v)});
        }
    }

    // A value of the shape a command reads under key, with hostile contents.
    Value shapedFor(const std::string& key, int depth) {
        if (key == "type") return Value::string(typeName());
        // The fixed "a" lets separate messages of one input name the same id, which random strings
        // would seldom do.
        if (key == "id") return Value::string(in_.ConsumeBool() ? "a" : in_.ConsumeRandomLengthString(8));
        if (key == "p" || key == "q" || key == "crop") {
            // The length runs from 0 to 6 whatever the key, so arrays that are too short or too
            // long are covered too.
            std::vector<Value> numbers(in_.ConsumeIntegralInRange<size_t>(0, 6));
            for (auto& n : numbers) n = Value::number(number());
            return Value::array(std::move(numbers));
        }
        if (key == "eyes") {
            std::vector<Value> eyes(in_.ConsumeIntegralInRange<size_t>(0, 4));
            for (auto& eye : eyes) {
                eye = Value::dictionary();
                addMembers(eye, depth + 1);
            }
            return Value::array(std::move(eyes));
        }
        return value(depth);
    }

    std::string typeName() {
        // About 1 name in 16 is random. Half of the table is exact spellings, so roughly 15 names
        // in 32 are exact.
        if (in_.ConsumeIntegralInRange(0, 15) == 0) return in_.ConsumeRandomLengthString(16);
        return kTypes[in_.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
    }

    std::string text() {
        switch (in_.ConsumeIntegralInRange(0, 3)) {
        case 0: return kKeys[in_.ConsumeIntegralInRange(0, 8)];
        case 1: return typeName();
        case 2: return "a";
        default: return in_.ConsumeRandomLengthString(32);
        }
    }

    double number() {
        using limits = std::numeric_limits<double>;
        // An exhausted input draws 0, so numbers still to be filled in become NaN.
        switch (in_.ConsumeIntegralInRange(0, 9)) {
        case 0: return limits::quiet_NaN();
        case 1: return limits::infinity();
        case 2: return -limits::infinity();
        case 3: return in_.ConsumeBool() ? 1e308 : -1e308;
        case 4: return in_.ConsumeBool() ? 3.5e38 : -3.5e38;  // beyond a float
        case 5: return limits::denorm_min();
        case 6: return -0.0;
        // Small multiples of a half from -2 to 2, zero included, give the commands ordinary
        // numbers as well.
        case 7: return in_.ConsumeIntegralInRange(-4, 4) * 0.5;
        default: return in_.ConsumeFloatingPoint<double>();
        }
    }

    FuzzedDataProvider& in_;
    // Never reset: one decoder serves all the messages of an input, so they share the node budget.
    int nodes_ = 0;
};

kestrel::test::FrameSpec frameSpec(FuzzedDataProvider& in) {
    kestrel::test::FrameSpec shape;
    // The literal ranges bound the casts, so an enumerator above 2, 4 or 3 respectively is not
    // produced until its range is widened.
    shape.tracking = static_cast<kestrel::TrackingState>(in.ConsumeIntegralInRange(0, 2));
    shape.reason = static_cast<kestrel::TrackingStateReason>(in.ConsumeIntegralInRange(0, 4));
    shape.mapping = static_cast<kestrel::WorldMappingStatus>(in.ConsumeIntegralInRange(0, 3));
    shape.withDepth = in.ConsumeBool();
    return shape;
}

void step(FuzzedDataProvider& in, kestrel::test::TestPlatform& tp, kestrel::ARViewController& controller,
          ValueDecoder& values) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
    case 5: tp.session->pushFrame(frameSpec(in)); break;
    case 6: tp.session->answerWorldMapRequest(in.ConsumeBool()); break;
    case 7: tp.application->resignActive(); break;
    case 8:
        for (auto& queue : tp.queues->queues) queue->runAll();
        break;
    // Draws 0 to 4 and 9 land here, so about six steps in ten send a message. The handler name and
    // origin stay fixed, and only the body varies.
    default:
        controller.didReceiveScriptMessage(
            {"oryx", values.message(), kestrel::FrameInfo{true, controller.startURL.origin()}});
    }
    // Moves the clock by 0 to 5 in steps of 0.125. A zero leaves the next step at the same
    // instant.
    tp.clock->advance(in.ConsumeIntegralInRange(0, 40) * 0.125);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The platform and controller are built anew for each input, so a finding depends on that
    // input's bytes alone.
    kestrel::test::TestPlatform tp;
    auto controller = kestrel::ARViewController::make(tp.platform());
    controller->loadView(tp.rootView());
    ValueDecoder values(in);
    for (int i = 0; i < kMaxSteps && in.remaining_bytes() > 0; ++i) step(in, tp, *controller, values);

    // Let everything that is due run out: saves, pauses, detections.
    tp.clock->advance(5);
    // The call in the condition does the work, answering requests until it returns false.
    while (tp.session->answerWorldMapRequest(true)) {
    }
    for (auto& queue : tp.queues->queues) queue->runAll();
    // A second advance reaches timers set by the answers and queued blocks just run.
    tp.clock->advance(5);

    // Checked only after the draining above, so that late saves count. An input that leaves no
    // file to read passes.
    if (auto bytes = tp.files->readFile(controller->worldMapPath(), kestrel::kMaxWorldMapArchiveBytes);
        bytes && !kestrel::unarchiveWorldMap(*bytes))
        std::abort();
    return 0;
}
