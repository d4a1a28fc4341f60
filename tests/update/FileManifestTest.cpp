// The store's stored forms expanded piece by piece, as a device expands a downloaded store file:
// every cut, every wrong length and every stray byte is refused however the pieces fall, nothing
// past the expected size is ever handed on, and the whole-buffer form agrees with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "update/FileManifest.h"

namespace {

using file_manifest::Expander;

std::string Stored(const std::string& bytes) {
    std::string z;
    EXPECT_TRUE(file_manifest::Compress(bytes.data(), bytes.size(), &z));
    return z;
}

// Bytes that barely compress, so their stored form spans many pieces as well.
std::string Noise(size_t n) {
    std::mt19937 random(7);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(random());
    return out;
}

struct Outcome {
    bool ok = false;
    std::string why;
    std::string out;
    size_t largestPiece = 0;
};

// Feeds `stored` in pieces of `piece` bytes (0: in one piece).
Outcome ExpandInPieces(const std::string& stored, uint64_t size, size_t piece) {
    Outcome o;
    Expander expander(size, [&o](const void* data, size_t n) {
        o.out.append(static_cast<const char*>(data), n);
        o.largestPiece = std::max(o.largestPiece, n);
        return true;
    });
    const size_t step = piece ? piece : std::max<size_t>(stored.size(), 1);
    for (size_t at = 0; at < stored.size(); at += step) {
        if (!expander.feed(stored.data() + at, std::min(step, stored.size() - at), &o.why))
            return o;
    }
    o.ok = expander.finish(&o.why);
    return o;
}

TEST(FileManifest, AStoredFormExpandsTheSameInAnyPiecesAndOnlyToItsSize) {
    const std::string small = "return {1}";
    const std::string noise = Noise(3 * file_manifest::kExpandChunk + 123);
    const std::string zeros(5 * file_manifest::kExpandChunk + 1, '\0');
    const std::string storedNoise = Stored(noise);
    ASSERT_GT(storedNoise.size(), 2 * file_manifest::kExpandChunk);
    auto notStored = [](uint64_t n) { return "is not a stored form of " + std::to_string(n) + " bytes"; };
    struct Case {
        const char* what;
        std::string stored;
        uint64_t size;
        std::string expect;  // the bytes, or the refusal when `ok` is false
        bool ok;
    } cases[] = {
        {"small", Stored(small), small.size(), small, true},
        {"empty file", Stored(""), 0, "", true},
        {"noise across chunks", storedNoise, noise.size(), noise, true},
        {"small stored form, many chunks out", Stored(zeros), zeros.size(), zeros, true},
        {"cut", storedNoise.substr(0, storedNoise.size() / 2), noise.size(), notStored(noise.size()), false},
        {"cut before its check", storedNoise.substr(0, storedNoise.size() - 1), noise.size(),
         notStored(noise.size()), false},
        {"a byte after the end", storedNoise + "x", noise.size(), notStored(noise.size()), false},
        {"expands further", Stored(zeros), zeros.size() - 1, notStored(zeros.size() - 1), false},
        {"expands short", Stored(zeros), zeros.size() + 1, notStored(zeros.size() + 1), false},
        {"not zlib", "garbage", 10, notStored(10), false},
        {"nothing", "", 10, notStored(10), false},
        {"larger than a file may be", Stored(small), file_manifest::kMaxFileBytes + 1,
         "is larger than " + std::to_string(file_manifest::kMaxFileBytes) + " bytes", false},
    };
    std::string flipped = storedNoise;
    flipped[flipped.size() / 2] ^= 0x20;
    for (const Case& c : cases) {
        for (const size_t piece : {size_t{0}, size_t{1}, size_t{1000}, file_manifest::kExpandChunk + 1}) {
            // One byte at a time through a few MiB takes long; the small cases cover it.
            if (piece == 1 && c.stored.size() > 4096)
                continue;
            SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(piece));
            const Outcome o = ExpandInPieces(c.stored, c.size, piece);
            EXPECT_EQ(o.ok, c.ok) << o.why;
            if (c.ok) {
                EXPECT_TRUE(o.out == c.expect);
                EXPECT_EQ(o.why, "");
            } else {
                EXPECT_EQ(o.why, c.expect);
            }
            EXPECT_LE(o.out.size(), c.size) << "never more than the expected size is handed on";
            EXPECT_LE(o.largestPiece, file_manifest::kExpandChunk);
        }
        SCOPED_TRACE(std::string(c.what) + " whole");
        std::string out;
        std::string why;
        EXPECT_EQ(file_manifest::Expand(c.stored.data(), c.stored.size(), c.size, &out, &why), c.ok);
        EXPECT_EQ(c.ok ? out : why, c.expect);
    }
    // A changed byte inside the stream is caught, at the latest by the stream's own check.
    const Outcome o = ExpandInPieces(flipped, noise.size(), 4096);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.why, notStored(noise.size()));
}

// A write that fails stops the expansion at once, without a refusal text.
TEST(FileManifest, AFailedWriteStopsTheExpansion) {
    const std::string noise = Noise(4 * file_manifest::kExpandChunk);
    const std::string stored = Stored(noise);
    int writes = 0;
    Expander expander(noise.size(), [&writes](const void*, size_t) { return ++writes < 2; });
    std::string why = "untouched";
    bool fed = true;
    for (size_t at = 0; fed && at < stored.size(); at += 4096)
        fed = expander.feed(stored.data() + at, std::min<size_t>(4096, stored.size() - at), &why);
    EXPECT_FALSE(fed);
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(why, "untouched");
}

}  // namespace
