#include "platform/image/ImageLoader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/image/Texture.h"
#include "platform/files/Files.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/TestSupport.h"

#include <stb/stb_image_write.h>

using host::FileDecoder;
using host::Files;
using host::ImageLoader;
using host::Texture;
using testing_support::TempDir;

namespace {

// Output callback for stb, with the target string as `context`. It appends because one picture may
// arrive in several calls.
void Append(void* context, void* data, int size) {
    auto* out = static_cast<std::string*>(context);
    out->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// A 3 by 2 picture whose rows differ, so a flipped decode shows.
const std::vector<uint8_t> kPixels = {
    255, 0,  0,  255, 0,  255, 0,  255, 0,  0,  255, 255,  // top row: red, green, blue
    10,  20, 30, 128, 40, 50,  60, 0,   70, 80, 90,  255,  // bottom row
};

// The last argument is the row stride in bytes: rows are packed without padding, so a picture 3
// wide has 12 bytes per row.
std::string Png(const std::vector<uint8_t>& rgba, int w, int h) {
    std::string out;
    stbi_write_png_to_func(Append, &out, w, h, 4, rgba.data(), w * 4);
    return out;
}

// One flat colour keeps the loss of JPEG compression small enough for a tight tolerance. There are
// three channels, as JPEG carries no alpha.
std::string Jpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb;
    for (int i = 0; i < w * h; ++i)
        rgb.insert(rgb.end(), {r, g, b});
    std::string out;
    stbi_write_jpg_to_func(Append, &out, w, h, 3, rgb.data(), 95);
    return out;
}

// XOR undoes itself, so the key that scrambles a file here restores it in XorHook: 0x89 ^ 0x5A =
// 0xD3, and 0xD3 ^ 0x5A = 0x89.
std::string Xor(std::string bytes, uint8_t k) {
    for (char& c : bytes)
        c = static_cast<char>(c ^ k);
    return bytes;
}

// The key is captured by value because the hook is used long after this call returns. It changes
// the bytes in place and keeps their number.
host::FileDecoderFn XorHook(uint8_t k) {
    return [k](unsigned char* data, size_t size) {
        for (size_t i = 0; i < size; ++i)
            data[i] ^= k;
    };
}

class ImageLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Files::Get().setPackageRoot(dir.path());
        FileDecoder::Clear();
        ImageLoader::Get().clearCache();
    }
    void TearDown() override {
        ImageLoader::Get().waitIdle();
        host::StepFrames(1);
        FileDecoder::Clear();
        ImageLoader::Get().clearCache();
    }
    TempDir dir;
    host::LogCapture log;
};

TEST_F(ImageLoaderTest, DecodesPngExactlyWithRowsFromTheTop) {
    dir.write("pics/a.png", Png(kPixels, 3, 2));
    Texture* t = ImageLoader::Get().load("pics/a.png");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->width(), 3);
    EXPECT_EQ(t->height(), 2);
    // Exact equality also covers the pixel with alpha 0, whose colour 40, 50, 60 must come through
    // neither dropped nor multiplied by alpha.
    EXPECT_EQ(t->pixels(), kPixels);
    EXPECT_EQ(t->path(), dir.path() + "pics/a.png");
}

TEST_F(ImageLoaderTest, DecodesJpegToRgba) {
    dir.write("b.jpg", Jpeg(16, 8, 200, 100, 50));
    Texture* t = ImageLoader::Get().load("b.jpg");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->width(), 16);
    ASSERT_EQ(t->height(), 8);
    const uint8_t expected[4] = {200, 100, 50, 255};
    // `i % 4` picks the channel: byte 5 is the green of the second pixel, so 100 is expected.
    // Every fourth byte must be 255, the opaque alpha the decoder adds.
    for (size_t i = 0; i < t->pixels().size(); ++i)
        ASSERT_NEAR(t->pixels()[i], expected[i % 4], 4) << i;
}

TEST_F(ImageLoaderTest, CachesByFullPathUntilRemoved) {
    dir.write("a.png", Png(kPixels, 3, 2));
    Texture* first = ImageLoader::Get().load("a.png");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ImageLoader::Get().load(dir.path() + "a.png"), first);
    first->retain();  // keep it to compare after the cache lets go
    ImageLoader::Get().removeFromCache("a.png");
    // The one reference left is the test's own, so the cache has given up its share.
    EXPECT_EQ(first->referenceCount(), 1u);
    Texture* second = ImageLoader::Get().load("a.png");
    // `first` is still alive here, so the new texture cannot have landed at the same address and
    // the comparison is meaningful.
    EXPECT_NE(second, first);
    first->release();
}

TEST_F(ImageLoaderTest, MissingOrUndecodableFilesGiveNoTextureAndALogLine) {
    dir.write("garbage.png", "not a picture at all");
    dir.write("empty.png", "");
    // The first 33 bytes of a PNG are its signature and header chunk, so 40 bytes keep a valid
    // size but no picture data.
    dir.write("cut.png", Png(kPixels, 3, 2).substr(0, 40));
    struct Case {
        const char* name;
        const char* line;
    } cases[] = {
        {"missing.png", "image \"missing.png\": file not found"},
        {"garbage.png", "image \"garbage.png\": cannot decode"},
        {"empty.png", "image \"empty.png\": cannot read the file"},
        {"cut.png", "image \"cut.png\": cannot decode"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that the count of exactly one line below belongs to this file
        // alone.
        log.clear();
        EXPECT_EQ(ImageLoader::Get().load(c.name), nullptr) << c.name;
        std::vector<std::string> lines = log.texts("engine");
        ASSERT_EQ(lines.size(), 1u) << c.name;
        // Finding the text at position 0 means the line starts with it; whatever detail follows is
        // left open.
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    }
}

TEST_F(ImageLoaderTest, HookUnscramblesFilesBeforeDecoding) {
    dir.write("s.png", Xor(Png(kPixels, 3, 2), 0x5A));
    // This failure must not be remembered either: the same name has to load once the hook is set.
    EXPECT_EQ(ImageLoader::Get().load("s.png"), nullptr);  // scrambled bytes do not decode

    FileDecoder::Set(XorHook(0x5A));
    EXPECT_TRUE(FileDecoder::IsSet());
    Texture* t = ImageLoader::Get().load("s.png");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pixels(), kPixels);

    FileDecoder::Clear();
    EXPECT_FALSE(FileDecoder::IsSet());
    EXPECT_EQ(FileDecoder::Snapshot(), nullptr);
    FileDecoder::Set(nullptr);  // an empty callable empties the slot
    EXPECT_FALSE(FileDecoder::IsSet());
}

TEST_F(ImageLoaderTest, AsyncLoadCompletesOnTheMainThreadDuringAFrame) {
    dir.write("a.png", Png(kPixels, 3, 2));
    std::vector<Texture*> got;
    ImageLoader::Get().loadAsync("a.png", [&](Texture* t) { got.push_back(t); });
    ImageLoader::Get().loadAsync("missing.png", [&](Texture* t) { got.push_back(t); });
    ImageLoader::Get().waitIdle();
    EXPECT_TRUE(got.empty());  // not before the main thread runs a frame
    host::StepFrames(1);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0]->pixels(), kPixels);
    EXPECT_EQ(got[1], nullptr);
    EXPECT_EQ(ImageLoader::Get().load("a.png"), got[0]);  // the async load filled the cache
}

// The main thread swaps the hook while the texture thread loads scrambled files: every load sees
// one whole hook (TSan checks the hand-over), and no load is lost.
TEST_F(ImageLoaderTest, HookSwappedWhileTheTextureThreadLoads) {
    const int kFiles = 40;
    for (int i = 0; i < kFiles; ++i)
        dir.write("s" + std::to_string(i) + ".png", Xor(Png(kPixels, 3, 2), 0x33));
    FileDecoder::Set(XorHook(0x33));
    int done = 0, decoded = 0;
    for (int i = 0; i < kFiles; ++i)
        ImageLoader::Get().loadAsync("s" + std::to_string(i) + ".png", [&](Texture* t) {
            ++done;
            decoded += t != nullptr;
        });
    for (int i = 0; i < 2000; ++i)
        FileDecoder::Set(XorHook(0x33));  // a fresh callable each time, equal in effect
    ImageLoader::Get().waitIdle();
    host::StepFrames(1);
    EXPECT_EQ(done, kFiles);
    EXPECT_EQ(decoded, kFiles);

    // Emptying the hook mid-way: each load either had it or not, and says so.
    ImageLoader::Get().clearCache();
    log.clear();
    done = decoded = 0;
    for (int i = 0; i < kFiles; ++i)
        ImageLoader::Get().loadAsync("s" + std::to_string(i) + ".png", [&](Texture* t) {
            ++done;
            decoded += t != nullptr;
        });
    for (int i = 0; i < 500; ++i) {
        FileDecoder::Clear();
        FileDecoder::Set(XorHook(0x33));
    }
    FileDecoder::Clear();
    ImageLoader::Get().waitIdle();
    host::StepFrames(1);
    EXPECT_EQ(done, kFiles);
    int failed = 0;
    for (const std::string& line : log.texts("engine"))
        failed += line.find("cannot decode") != std::string::npos;
    EXPECT_EQ(decoded + failed, kFiles);
}

}  // namespace
