// The world-map archive: round trips of every kind of map, and a table of
// damaged or foreign files that must all decode to nothing.
#include "platform/WorldMapArchive.h"
#include "tests/support/ArchiveBytes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <string>

namespace kestrel {
namespace {

// Builds small world maps, encodes them with archiveWorldMap and feeds the bytes, intact or
// altered, to unarchiveWorldMap. The damage tests start from the bytes of smallMap, whose name,
// identifier and payload lengths fix the offsets that the corruption table edits. Payload edits
// there recompute the checksum, so a rejection has to come from decoding the field itself. The
// last test works on ARAnchor alone and checks which identifier it ends up with.
Float4x4 sampleTransform(float seed) {
    Float4x4 m;
    // Quarter steps are exact in binary and give 16 distinct elements, so a swapped row and column
    // shows up. With seed 1, column 2 row 3 is 1 + 11 * 0.25 = 3.75.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) m.columns[c][r] = seed + static_cast<float>(c * 4 + r) * 0.25f;
    return m;
}

void expectSameMap(const ARWorldMap& a, const ARWorldMap& b) {
    EXPECT_TRUE(test::sameMap(a, b)) << a.anchors.size() << " anchors against " << b.anchors.size();
}

std::vector<uint8_t> archived(const ARWorldMap& map) {
    auto bytes = archiveWorldMap(map);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed encode
    // is recorded here and the caller goes on with an empty vector.
    EXPECT_TRUE(bytes);
    return bytes.value_or(std::vector<uint8_t>{});
}

ARWorldMap smallMap() {
    ARWorldMap map;
    // The 9-byte name and 3-byte identifier are hard-coded in the header test and the corruption
    // table; change them together.
    map.anchors.emplace_back(std::string("oryx-door"), sampleTransform(1), "A-1");
    map.anchors.emplace_back(std::nullopt, sampleTransform(2), "A-2");
    // Seven bytes at the very end of the archive; the engine length cases find their 8-byte field
    // at size - 7 - 8.
    map.payload = {1, 2, 3, 4, 5, 6, 7};
    return map;
}

using test::kChecksumAt;
using test::kPayloadAt;
using test::kPayloadLengthAt;
using test::kTagLength;
using test::putLittle;
using test::resealed;

TEST(WorldMapArchive, RoundTripsMapsOfEveryShape) {
    ARWorldMap empty;
    ARWorldMap odd;
    odd.anchors.emplace_back(std::string("oryx-caf\xC3\xA9-\xE2\x9C\x93"), sampleTransform(-3));
    // The explicit 14 is the full byte count of this invalid UTF-8, which must come back byte for
    // byte.
    odd.anchors.emplace_back(std::string("bad \xFF\xFE utf-8 \xC3", 14), sampleTransform(0));
    odd.anchors.emplace_back(std::string(), Float4x4::identity());  // a name, but empty
    Float4x4 special = sampleTransform(5);
    // NaN is unequal to itself and -0.0 equals 0.0, so plain float comparison would reject a
    // correct NaN and miss a lost sign.
    special.columns[1][2] = std::numeric_limits<float>::quiet_NaN();
    special.columns[3][0] = -std::numeric_limits<float>::infinity();
    special.columns[2][2] = -0.0f;
    odd.anchors.emplace_back(std::nullopt, special);
    ARWorldMap big = smallMap();
    big.payload.resize(3 << 20);
    // Keeps bits 24 to 31 of the product, so neighbouring bytes differ: i = 1 gives 0x9E, i = 2
    // gives 0x3C.
    for (size_t i = 0; i < big.payload.size(); ++i) big.payload[i] = static_cast<uint8_t>(i * 2654435761u >> 24);

    for (const ARWorldMap& map : {empty, odd, big, smallMap()}) {
        auto decoded = unarchiveWorldMap(archived(map));
        ASSERT_TRUE(decoded);
        expectSameMap(*decoded, map);
    }
}

TEST(WorldMapArchive, IsLittleEndianWithTheDocumentedHeader) {
    auto bytes = archived(smallMap());
    ASSERT_GE(bytes.size(), kPayloadAt);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "KWMA");
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[5], 0);
    EXPECT_EQ(bytes[6], kTagLength);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 8 + kTagLength), "ARWorldMap");
    uint64_t payloadLength = 0;
    // Folds from the highest byte down, which reads little-endian on any host: bytes 05 01
    // followed by zeros give 261.
    for (int i = 7; i >= 0; --i) payloadLength = payloadLength << 8 | bytes[kPayloadLengthAt + i];
    EXPECT_EQ(payloadLength, bytes.size() - kPayloadAt);
    uint32_t checksum = 0;
    for (int i = 3; i >= 0; --i) checksum = checksum << 8 | bytes[kChecksumAt + i];
    EXPECT_EQ(checksum, test::referenceCrc32(bytes.data() + kPayloadAt, bytes.size() - kPayloadAt));
    // First anchor: count 2, named, name length 9.
    EXPECT_EQ(bytes[kPayloadAt], 2);
    EXPECT_EQ(bytes[kPayloadAt + 4], 1);
    EXPECT_EQ(bytes[kPayloadAt + 5], 9);
}

TEST(WorldMapArchive, EveryTruncationAndAnAppendedByteFail) {
    auto bytes = archived(smallMap());
    // Stops before the full size, since the complete archive is valid.
    for (size_t length = 0; length < bytes.size(); ++length)
        EXPECT_FALSE(unarchiveWorldMap(std::span(bytes.data(), length))) << "length " << length;
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(unarchiveWorldMap(longer));
}

TEST(WorldMapArchive, EveryFlippedBitFails) {
    auto bytes = archived(smallMap());
    // Bit 13, for example, is byte 1 with mask 0x20. Each pass damages a fresh copy, so flips
    // never add up.
    for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
        auto damaged = bytes;
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(unarchiveWorldMap(damaged)) << "bit " << bit;
    }
}

// Damage that keeps a valid checksum, so that it reaches the decoder of
// the header fields or of the payload.
struct Corruption {
    const char* name;
    // A plain function pointer suffices because the table's lambdas capture nothing.
    void (*apply)(std::vector<uint8_t>&);
};

// The checksum covers only the payload, so header edits leave it valid, while payload edits must
// end with resealed.
const Corruption kCorruptions[] = {
    {"other class tag", [](auto& b) { std::memcpy(b.data() + 8, "NSDataXXXX", kTagLength); }},
    {"longer class tag",
     [](auto& b) {
         b.insert(b.begin() + 8 + kTagLength, 'X');
         // The length grows with the inserted byte, so the header stays consistent and only the
         // tag's text is wrong.
         b[6] = kTagLength + 1;
     }},
    {"tag length past the end", [](auto& b) { putLittle(b, 6, 0xFFFF, 2); }},
    {"wrong magic", [](auto& b) { b[0] = 'X'; }},
    {"version 2", [](auto& b) { b[4] = 2; }},
    {"huge payload length", [](auto& b) { putLittle(b, kPayloadLengthAt, ~0ull, 8); }},
    {"payload length one short", [](auto& b) { b[kPayloadLengthAt] -= 1; }},
    {"huge anchor count", [](auto& b) { putLittle(b, kPayloadAt, 0xFFFFFFFF, 4), resealed(b); }},
    {"anchor count one more", [](auto& b) { b[kPayloadAt] = 3, resealed(b); }},
    {"anchor count one less", [](auto& b) { b[kPayloadAt] = 1, resealed(b); }},
    {"name flag 2", [](auto& b) { b[kPayloadAt + 4] = 2, resealed(b); }},
    {"huge name length", [](auto& b) { putLittle(b, kPayloadAt + 5, 0xFFFFFFFF, 4), resealed(b); }},
    {"name length past the end", [](auto& b) { putLittle(b, kPayloadAt + 5, 1000, 4), resealed(b); }},
    {"empty identifier",
     [](auto& b) {
         // First anchor: count(4) flag(1) length(4) "oryx-door"(9), then identifier "A-1".
         size_t at = kPayloadAt + 4 + 1 + 4 + 9;
         putLittle(b, at, 0, 4);
         // Drops the three bytes of "A-1" after its zeroed length; the payload length and checksum
         // are then renewed so that only the empty identifier is at fault.
         b.erase(b.begin() + at + 4, b.begin() + at + 7);
         putLittle(b, kPayloadLengthAt, b.size() - kPayloadAt, 8);
         resealed(b);
     }},
    {"huge engine length", [](auto& b) { putLittle(b, b.size() - 7 - 8, ~0ull, 8), resealed(b); }},
    {"engine length one short", [](auto& b) { b[b.size() - 7 - 8] = 6, resealed(b); }},
    {"trailing payload byte",
     [](auto& b) {
         b.push_back(0);
         // Counts the extra byte as payload, unlike the plain append in the truncation test, so
         // the decoder must notice leftover bytes itself.
         putLittle(b, kPayloadLengthAt, b.size() - kPayloadAt, 8);
         resealed(b);
     }},
};

TEST(WorldMapArchive, DamagedOrForeignArchivesFail) {
    const auto good = archived(smallMap());
    // Without this control, the rejections below could pass simply because nothing decodes.
    ASSERT_TRUE(unarchiveWorldMap(good));
    for (const auto& corruption : kCorruptions) {
        auto bytes = good;
        corruption.apply(bytes);
        // Catches a table entry that changes nothing, for instance after smallMap is edited.
        EXPECT_NE(bytes, good) << corruption.name;
        EXPECT_FALSE(unarchiveWorldMap(bytes)) << corruption.name;
    }
}

TEST(WorldMapArchive, EmptyAndTinyInputsFail) {
    EXPECT_FALSE(unarchiveWorldMap({}));
    const uint8_t magicOnly[] = {'K', 'W', 'M', 'A'};
    EXPECT_FALSE(unarchiveWorldMap(magicOnly));
}

TEST(AnchorIdentity, AnEmptyIdentifierGetsAFreshUUID) {
    ARAnchor a(std::string("x"), Float4x4::identity());
    ARAnchor b(std::nullopt, Float4x4::identity(), "");
    ARAnchor given(std::nullopt, Float4x4::identity(), "mine");
    EXPECT_EQ(given.identifier(), "mine");
    for (const auto* anchor : {&a, &b}) {
        const std::string& id = anchor->identifier();
        // 32 hex digits and 4 hyphens. ASSERT, because the fixed index 14 below needs the full
        // length.
        ASSERT_EQ(id.size(), 36u);
        for (size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-') << id;
            else EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i]))) << id;
        }
        // The first digit of the third group is the UUID version, 4 for random ones.
        EXPECT_EQ(id[14], '4') << id;
    }
    EXPECT_NE(a.identifier(), b.identifier());
}

}  // namespace
}  // namespace kestrel
