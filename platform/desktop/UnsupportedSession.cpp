// A session without world tracking. See UnsupportedSession.h.
#include "platform/desktop/UnsupportedSession.h"

#include <algorithm>

namespace kestrel {

void UnsupportedSession::removeAnchor(const std::shared_ptr<const ARAnchor>& anchor) { std::erase(anchors_, anchor); }

void UnsupportedSession::getCurrentWorldMap(WorldMapCompletion completion) {
    completion(nullptr, ARError{"world tracking is not supported on this machine"});
}

}  // namespace kestrel
