// CountingSession: forwarding, and the count of world-map requests in
// flight. See CountingSession.h. Threads: as there.
#include "program/CountingSession.h"

#include <cassert>

namespace kestrel {

namespace {

// One request's share of the count, given back once: after the completion
// returned, or when the last copy of an uncalled completion goes.
class PendingRequest {
public:
    explicit PendingRequest(std::shared_ptr<std::atomic<int>> pending) : pending_(std::move(pending)) { ++*pending_; }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
    ~PendingRequest() { finish(); }
    void finish() {
        if (!done_.exchange(true)) --*pending_;
    }

private:
    std::shared_ptr<std::atomic<int>> pending_;
    std::atomic<bool> done_{false};
};

}  // namespace

CountingSession::CountingSession(std::shared_ptr<ARSession> inner, std::shared_ptr<std::atomic<int>> pendingMapRequests)
    : inner_(std::move(inner)), pending_(std::move(pendingMapRequests)) {
    assert(inner_ && pending_);
}

void CountingSession::getCurrentWorldMap(WorldMapCompletion completion) {
    auto request = std::make_shared<PendingRequest>(pending_);
    inner_->getCurrentWorldMap([completion = std::move(completion), request](std::shared_ptr<const ARWorldMap> map,
                                                                             std::optional<ARError> error) {
        completion(std::move(map), std::move(error));
        request->finish();
    });
}

SessionMaker countingMapRequests(SessionMaker make, std::shared_ptr<std::atomic<int>> pendingMapRequests) {
    if (!make) return make;
    return [make = std::move(make), pending = std::move(pendingMapRequests)](
               const std::shared_ptr<MainQueue>& mainQueue) -> std::shared_ptr<ARSession> {
        return std::make_shared<CountingSession>(make(mainQueue), pending);
    };
}

}  // namespace kestrel
