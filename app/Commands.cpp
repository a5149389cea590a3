// The page's commands, posted as script messages on "oryx". Each is checked
// by type and carried out at once; anything malformed is ignored with the
// state unchanged, and its reason said once (ReasonReporter.h). Nothing is
// answered. Main thread.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/ARViewController.h"
#include "app/ReasonReporter.h"
#include "platform/WorldMapArchive.h"

namespace kestrel {

namespace {

// Page numbers are doubles; stored ones are narrowed to floats, rounded to
// nearest (beyond the float range that is an infinity, as IEEE rounding
// gives; the plain cast would be undefined there).
float narrow(double d) {
    constexpr double kOverflow = 0x1.ffffffp127;  // FLT_MAX plus half an ulp
    if (d >= kOverflow) return INFINITY;
    if (d <= -kOverflow) return -INFINITY;
    return static_cast<float>(d);
}

// The numbers of an array whose every element is a number; nothing otherwise.
std::optional<std::vector<float>> numberArray(const Value* value) {
    if (!value || !value->isArray()) return std::nullopt;
    std::vector<float> numbers;
    numbers.reserve(value->items().size());
    for (const Value& item : value->items()) {
        if (!item.isNumber()) return std::nullopt;
        numbers.push_back(narrow(item.asNumber()));
    }
    return numbers;
}

// What a value is, for a reason: its kind, and a string's start.
std::string describe(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Number: return "a number";
    case Value::Kind::String: return "the string " + quotedForReport(value.asString());
    case Value::Kind::Array: return "an array of " + std::to_string(value.items().size());
    case Value::Kind::Dictionary: return "an object";
    }
    return "a value";
}

// Why the anchor's member `key`, which must be exactly `count` numbers, is
// not; empty when it is.
std::string badNumbers(const Value& body, const std::string& key, size_t count) {
    const Value* value = body.find(key);
    if (!value) return "anchor without " + key;
    const std::string reason = "anchor " + key + " that is not " + std::to_string(count) + " numbers: ";
    if (!value->isArray() || value->items().size() != count) return reason + describe(*value);
    const auto& items = value->items();
    auto wrong = std::find_if(items.begin(), items.end(), [](const Value& item) { return !item.isNumber(); });
    if (wrong == items.end()) return {};
    return reason + "an array holding " + describe(*wrong);
}

// Why an anchor id is unusable, in a command of the given type; empty when
// it is usable.
std::string badAnchorId(const Value* id, const std::string& command) {
    if (!id) return command + " without an id";
    if (!id->isString()) return command + " id that is not a string: " + describe(*id);
    if (id->asString().size() > ARViewController::kMaxAnchorIdBytes)
        return command + " id longer than " + std::to_string(ARViewController::kMaxAnchorIdBytes) +
               " bytes: " + quotedForReport(id->asString());
    return {};
}

// The page's anchors at their bounds stay a small part of what a world map
// may be, so that a map written is always read back: the rest is left to
// the engine's own bytes (its keyframes, some 13 MB at most). Each anchor
// is stored with its name ("oryx-" and the id), a 36-byte identifier, its
// transform and the lengths.
constexpr size_t kArchivedAnchorBytes = 1 + 4 + 5 + ARViewController::kMaxAnchorIdBytes + 4 + 36 + 16 * 4;
static_assert(ARViewController::kMaxPageAnchors * kArchivedAnchorBytes <= kMaxWorldMapArchiveBytes / 64);

float numberOr(const Value& dictionary, std::string_view key, float fallback) {
    const Value* value = dictionary.find(key);
    return value && value->isNumber() ? narrow(value->asNumber()) : fallback;
}

// One eye from its dictionary form; each key falls back on its own.
EyeLayout eyeLayoutFrom(const Value& dictionary) {
    EyeLayout eye;
    eye.x = numberOr(dictionary, "x", 0.0f);
    eye.w = numberOr(dictionary, "w", 1.0f);
    eye.shift = numberOr(dictionary, "shift", 0.0f);
    // A crop of fewer than four numbers cannot give four corners: the
    // default, as for a crop of another type.
    if (auto crop = numberArray(dictionary.find("crop")); crop && crop->size() >= 4)
        eye.crop = {(*crop)[0], (*crop)[1], (*crop)[2], (*crop)[3]};
    return eye;
}

}  // namespace

bool ARViewController::messageIsFromPage(const ScriptMessage& message) const {
    return message.frameInfo.isMainFrame && message.frameInfo.securityOrigin == pageOrigin_;
}

void ARViewController::ignoreCommand(std::string_view reason) { commandReports_->report(reason); }

// Messages from elsewhere than the page's main frame are not the page's
// commands: they are dropped unsaid.
void ARViewController::didReceiveScriptMessage(const ScriptMessage& message) {
    if (!messageIsFromPage(message)) return;
    const Value& body = message.body;
    if (!body.isDictionary()) return ignoreCommand("command that is not an object: " + describe(body));
    const Value* type = body.find("type");
    if (!type) return ignoreCommand("command without a type");
    if (!type->isString()) return ignoreCommand("command type that is not a string: " + describe(*type));
    const std::string& command = type->asString();
    if (command == "start") {
        startAR(true);
    } else if (command == "stop") {
        stopAR();
    } else if (command == "layout") {
        handleLayout(body);
    } else if (command == "anchor") {
        handleAnchor(body);
    } else if (command == "removeAnchor") {
        handleRemoveAnchor(body);
    } else if (command == "resetMap") {
        handleResetMap();
    } else {
        ignoreCommand("unknown command type " + quotedForReport(command));
    }
}

void ARViewController::handleLayout(const Value& body) {
    const Value* list = body.find("eyes");
    if (!list) return ignoreCommand("layout without eyes");
    if (!list->isArray()) return ignoreCommand("layout eyes that are not an array: " + describe(*list));
    std::vector<EyeLayout> layouts;
    layouts.reserve(list->items().size());
    for (const Value& entry : list->items()) {
        if (!entry.isDictionary()) return ignoreCommand("layout eye that is not an object: " + describe(entry));
        layouts.push_back(eyeLayoutFrom(entry));
    }
    eyes = std::move(layouts);
}

void ARViewController::handleAnchor(const Value& body) {
    const Value* id = body.find("id");
    if (auto why = badAnchorId(id, "anchor"); !why.empty()) return ignoreCommand(why);
    if (auto why = badNumbers(body, "p", 3); !why.empty()) return ignoreCommand(why);
    if (auto why = badNumbers(body, "q", 4); !why.empty()) return ignoreCommand(why);
    if (pageAnchors_ >= kMaxPageAnchors)
        return ignoreCommand("anchor beyond the " + std::to_string(kMaxPageAnchors) + " the page may keep");
    const auto p = *numberArray(body.find("p"));
    const auto q = *numberArray(body.find("q"));

    Float4x4 transform = simd_matrix4x4(Quatf{{q[0], q[1], q[2], q[3]}});
    transform.columns[3] = {p[0], p[1], p[2], 1.0f};
    session->addAnchor(std::make_shared<const ARAnchor>("oryx-" + id->asString(), transform));
    ++pageAnchors_;
    scheduleSave();
}

void ARViewController::handleRemoveAnchor(const Value& body) {
    const Value* id = body.find("id");
    if (auto why = badAnchorId(id, "removeAnchor"); !why.empty()) return ignoreCommand(why);
    const std::string name = "oryx-" + id->asString();
    if (auto frame = session->currentFrame()) {
        if (removalFrame_.lock() != frame) {
            removalFrame_ = frame;
            removedIdentifiers_.clear();
        }
        for (const auto& anchor : frame->anchors) {
            if (!anchor->name() || *anchor->name() != name) continue;
            session->removeAnchor(anchor);
            if (std::find(removedIdentifiers_.begin(), removedIdentifiers_.end(), anchor->identifier()) !=
                removedIdentifiers_.end())
                continue;
            removedIdentifiers_.push_back(anchor->identifier());
            if (pageAnchors_ > 0) --pageAnchors_;
        }
    }
    scheduleSave();
}

// The run's start removed every anchor the session held: the count starts
// over with those of the map, and the anchors the current frame still lists
// are gone already.
void ARViewController::countAnchorsOfNewRun(const ARWorldTrackingConfiguration& configuration) {
    pageAnchors_ = configuration.initialWorldMap ? configuration.initialWorldMap->anchors.size() : 0;
    removedIdentifiers_.clear();
    auto frame = session->currentFrame();
    removalFrame_ = frame;
    if (frame)
        for (const auto& anchor : frame->anchors) removedIdentifiers_.push_back(anchor->identifier());
}

}  // namespace kestrel
