// The page's commands, posted as script messages on "oryx". Each is checked
// by type and carried out at once; anything malformed ends silently with
// the state unchanged. Nothing is answered. Main thread.
#include <cfloat>
#include <cmath>
#include <optional>
#include <vector>

#include "app/ARViewController.h"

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

void ARViewController::didReceiveScriptMessage(const ScriptMessage& message) {
    if (!messageIsFromPage(message)) return;
    const Value& body = message.body;
    const Value* type = body.find("type");
    if (!type || !type->isString()) return;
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
    }
}

void ARViewController::handleLayout(const Value& body) {
    const Value* list = body.find("eyes");
    if (!list || !list->isArray()) return;
    std::vector<EyeLayout> layouts;
    layouts.reserve(list->items().size());
    for (const Value& entry : list->items()) {
        if (!entry.isDictionary()) return;
        layouts.push_back(eyeLayoutFrom(entry));
    }
    eyes = std::move(layouts);
}

void ARViewController::handleAnchor(const Value& body) {
    const Value* id = body.find("id");
    if (!id || !id->isString()) return;
    auto p = numberArray(body.find("p"));
    if (!p) return;
    auto q = numberArray(body.find("q"));
    if (!q) return;
    if (p->size() != 3 || q->size() != 4) return;

    Float4x4 transform = simd_matrix4x4(Quatf{{(*q)[0], (*q)[1], (*q)[2], (*q)[3]}});
    transform.columns[3] = {(*p)[0], (*p)[1], (*p)[2], 1.0f};
    session->addAnchor(std::make_shared<const ARAnchor>("oryx-" + id->asString(), transform));
    scheduleSave();
}

void ARViewController::handleRemoveAnchor(const Value& body) {
    const Value* id = body.find("id");
    if (!id || !id->isString()) return;
    const std::string name = "oryx-" + id->asString();
    if (auto frame = session->currentFrame()) {
        for (const auto& anchor : frame->anchors)
            if (anchor->name() && *anchor->name() == name) session->removeAnchor(anchor);
    }
    scheduleSave();
}

}  // namespace kestrel
