// A controller over the test platform, with its view loaded as at launch,
// and helpers to post page messages and read the world-map file.
#pragma once

#include <gtest/gtest.h>

#include "app/ARViewController.h"
#include "platform/WorldMapArchive.h"
#include "tests/support/TestPlatform.h"

namespace kestrel::test {

class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        controller = ARViewController::make(tp.platform());
        controller->loadView(tp.rootView());
    }

    // Posts a message from the page's main frame.
    void post(Value body) { tp.webView().post(std::move(body)); }
    void post(const std::string& type) { post(dict({{"type", Value::string(type)}})); }

    static Value dict(std::vector<ValueMember> members) { return Value::dictionary(std::move(members)); }
    static Value num(double n) { return Value::number(n); }
    static Value str(std::string s) { return Value::string(std::move(s)); }
    static Value numbers(std::initializer_list<double> list) {
        std::vector<Value> items;
        for (double d : list) items.push_back(Value::number(d));
        return Value::array(std::move(items));
    }

    // Makes a frame the session's current one without the frame update.
    void setCurrentFrame(FrameSpec shape = {}) { tp.session->setCurrentFrame(tp.session->makeFrame(shape)); }

    std::string mapPath() const { return controller->worldMapPath(); }
    std::optional<ARWorldMap> storedMap() const {
        auto bytes = tp.files->readFile(mapPath(), kMaxWorldMapArchiveBytes);
        if (!bytes) return std::nullopt;
        return unarchiveWorldMap(*bytes);
    }
    void storeMap(const ARWorldMap& map) { tp.files->writeFileAtomically(mapPath(), *archiveWorldMap(map)); }

    TestPlatform tp;
    std::shared_ptr<ARViewController> controller;
};

}  // namespace kestrel::test
