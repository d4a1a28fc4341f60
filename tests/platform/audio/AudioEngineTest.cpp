#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/audio/SoundFile.h"
#include "platform/audio/AudioEngine.h"
#include "platform/files/Files.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/TestSupport.h"

namespace {

using host::AudioEngine;

// WAV fields are little-endian, so the low byte goes first: 8000, or 0x1F40, is written as 40 1F.
void Put16(std::string& s, unsigned v) {
    s.append({char(v & 0xFF), char((v >> 8) & 0xFF)});
}
void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A PCM WAV file of `seconds` of silence.
std::string Wav(double seconds, int rate = 8000, int channels = 1, int bits = 16) {
    // Bytes per sample frame over all channels, for example 2 for 16-bit mono and 4 for 16-bit
    // stereo. Half a second at 8000 Hz in mono is 4000 frames, or 8000 data bytes.
    int block = channels * bits / 8;
    uint32_t frames = static_cast<uint32_t>(seconds * rate);
    std::string data(frames * block, '\0');
    std::string s = "RIFF";
    // The RIFF size leaves out the first 8 bytes of the file. The 36 is made of "WAVE" (4), the
    // format chunk with its header (24) and the header of the data chunk (8), so the samples begin
    // at offset 44.
    Put32(s, 36 + data.size());
    s += "WAVEfmt ";
    // 16 is the size of the format fields that follow, and the 1 after it is the tag for plain
    // PCM.
    Put32(s, 16);
    Put16(s, 1);
    Put16(s, channels);
    Put32(s, rate);
    // Bytes per second, which for PCM follows from the rate and the frame size: 8000 * 2 = 16000
    // for the default arguments.
    Put32(s, rate * block);
    Put16(s, block);
    Put16(s, bits);
    s += "data";
    Put32(s, data.size());
    return s + data;
}

// Returns an empty string if the file cannot be opened. A missing fixture then shows up as a
// failed expectation in the calling test, not as an error here.
std::string ReadFixture(const std::string& name) {
    std::string path = testing_support::SourceDir() + "/tests/platform/audio/" + name;
    FILE* f = std::fopen(path.c_str(), "rb");
    std::string out;
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

class AudioEngineTest : public ::testing::Test {
  protected:
    void TearDown() override { AudioEngine::Get().end(); }
    // Runs the engine for `seconds` in frames of 1/60 s.
    // Engine time in frames of 1/60 s; the engine follows through its scheduler hook.
    void Run(double seconds) { host::AdvanceSeconds(seconds); }
    testing_support::TempDir dir;
};

TEST(SoundFile, ReadsLengthsFromTheFiles) {
    struct Case {
        std::string bytes;
        double seconds;
        int channels, rate;
    } cases[] = {
        {Wav(1.0), 1.0, 1, 8000},
        {Wav(0.25, 44100, 2, 16), 0.25, 2, 44100},
        {Wav(2.0, 22050, 1, 8), 2.0, 1, 22050},
        {ReadFixture("tone.ogg"), 8.0, 1, 11025},
    };
    // The 8-bit and stereo cases matter because the length depends on the frame size: 2 s at 22050
    // Hz in 8-bit mono is 44100 bytes, as many as 1 s in 16-bit mono.
    for (const auto& c : cases) {
        host::SoundFileInfo info;
        std::string why;
        ASSERT_TRUE(host::ReadSoundFile(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                        &info, &why))
            << why;
        EXPECT_NEAR(info.seconds, c.seconds, 0.01);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, c.rate);
    }
}

TEST(SoundFile, RejectsDamagedFiles) {
    std::string wav = Wav(0.5);
    std::string ogg = ReadFixture("tone.ogg");
    std::string badFormat = wav;
    // Offset 20 is the low byte of the format tag: 12 bytes of RIFF header, then 8 bytes of chunk
    // header.
    badFormat[20] = 2;  // an ADPCM format tag
    struct Case {
        std::string bytes, why;
    } cases[] = {
        {"", "empty file"},
        {"hello, this is text", "not a WAV or Ogg Vorbis file"},
        {"RIFF\x10\0\0\0WAVX", "not a WAVE file"},
        {wav.substr(0, 30), "truncated format chunk"},
        {wav.substr(0, 44 + 100), "truncated data chunk"},
        {wav.substr(0, 36), "no data chunk"},
        {Wav(0), "no audio data"},
        {badFormat, "not PCM audio"},
        {ogg.substr(0, 60), "damaged Ogg Vorbis stream"},
        {"OggS" + std::string(200, 'x'), "damaged Ogg Vorbis stream"},
    };
    // The cuts follow the layout of Wav: 30 bytes end inside the format fields, 36 end right after
    // them, and 144 leave 100 of the 8000 data bytes. Wav(0) is complete but has no samples. The
    // info pointer is null here, since the reason is all that is compared.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(host::ReadSoundFile(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                         nullptr, &why));
        EXPECT_EQ(why, c.why) << c.bytes.size();
    }
}

// The fixture has two audio pages: 53760 samples are done at the end of the first, 88200 at the
// end of the second (8 s at 11025 Hz).
TEST(SoundFile, VorbisCutOrDamagedAfterItsHeadersPlaysUpToTheLastIntactPage) {
    std::string ogg = ReadFixture("tone.ogg");
    // The offsets below fit this exact file, so a replaced fixture must fail here first and not in
    // some confusing way further down.
    ASSERT_EQ(ogg.size(), 10436u);
    std::string damagedAudio = ogg;
    // Flipping one bit in the second audio page makes the length fall back to the end of the
    // first: 53760 / 11025 is about 4.88 s. The same flip at offset 1000 hits the headers, and
    // without those the whole file is refused.
    damagedAudio[8000] ^= 0x40;
    std::string damagedSetup = ogg;
    damagedSetup[1000] ^= 0x40;
    struct Case {
        std::string bytes;
        bool ok;
        double seconds;
    } cases[] = {
        {ogg.substr(0, ogg.size() - 1), true, 53760.0 / 11025},
        {ogg.substr(0, 7000), true, 53760.0 / 11025},
        {damagedAudio, true, 53760.0 / 11025},
        {ogg + "trailing bytes", true, 8.0},
        {ogg.substr(0, 6990), false, 0},  // headers only
        {damagedSetup, false, 0},
    };
    for (const auto& c : cases) {
        host::SoundFileInfo info;
        std::string why;
        bool ok = host::ReadSoundFile(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &info,
                                      &why);
        EXPECT_EQ(ok, c.ok) << c.bytes.size() << " " << why;
        if (ok) {
            EXPECT_NEAR(info.seconds, c.seconds, 1e-9);
        } else {
            // The reason is picked by size: the file cut to 6990 bytes has whole headers but no
            // audio, while the one with damaged headers keeps its full size.
            EXPECT_EQ(why, c.bytes.size() == 6990 ? "no audio data" : "damaged Ogg Vorbis stream");
        }
    }
}

TEST_F(AudioEngineTest, PlaysForTheFilesLengthThenCallsBack) {
    std::string path = dir.write("a.wav", Wav(0.5));
    auto& e = AudioEngine::Get();
    int id = e.play2d(path, false, 0.3f);
    ASSERT_GE(id, 0);
    std::vector<std::pair<int, std::string>> ended;
    e.setFinishCallback(id, [&](int i, const std::string& p) { ended.push_back({i, p}); });
    AudioEngine::PlayInfo info;
    ASSERT_TRUE(e.playInfo(id, &info));
    EXPECT_FLOAT_EQ(info.volume, 0.3f);
    EXPECT_DOUBLE_EQ(info.duration, 0.5);
    // The file lasts 0.5 s, so the two runs stop on either side of its end, at 0.45 s and 0.55 s.
    // The callback must fire once, with the id and the path that was passed to play2d.
    Run(0.45);
    EXPECT_TRUE(e.isPlaying(id));
    EXPECT_TRUE(ended.empty());
    Run(0.1);
    EXPECT_FALSE(e.isPlaying(id));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], std::make_pair(id, path));
}

TEST_F(AudioEngineTest, LoopsPausesAndStops) {
    std::string path = dir.write("a.wav", Wav(0.5));
    auto& e = AudioEngine::Get();
    int calls = 0;
    int looping = e.play2d(path, true);
    int once = e.play2d(path);
    EXPECT_NE(looping, once);
    for (int id : {looping, once})
        e.setFinishCallback(id, [&](int, const std::string&) { ++calls; });
    e.pauseAll();
    // Two seconds are four times the length of the file, so without the pause the play that does
    // not loop would have ended and left the list.
    Run(2);
    ASSERT_EQ(e.plays().size(), 2u);
    EXPECT_TRUE(e.plays()[0].paused);
    e.resumeAll();
    Run(2);
    EXPECT_TRUE(e.isPlaying(looping));
    EXPECT_FALSE(e.isPlaying(once));
    EXPECT_EQ(calls, 1);
    e.setLoop(looping, false);  // ends at the end of the current pass
    // Slightly more than one pass of 0.5 s, enough for the current pass to finish wherever it
    // stood when looping was turned off.
    Run(0.55);
    EXPECT_FALSE(e.isPlaying(looping));
    EXPECT_EQ(calls, 2);

    int stopped = e.play2d(path);
    e.setFinishCallback(stopped, [&](int, const std::string&) { ++calls; });
    e.stop(stopped);
    Run(1);
    EXPECT_EQ(calls, 2);                        // stop() does not call back
    for (int missing : {-1, 12345, stopped}) {  // ids that are not playing change nothing
        e.setVolume(missing, 1);
        e.setLoop(missing, true);
        e.stop(missing);
    }
}

// The callback calls play2d while the engine is still handling the end of the first play, so the
// engine must cope with its plays changing at that moment. The first ends at 0.2 s, and at 0.25 s
// the second is still running.
TEST_F(AudioEngineTest, ACallbackMayStartTheNextPlay) {
    std::string path = dir.write("a.wav", Wav(0.2));
    auto& e = AudioEngine::Get();
    int second = -1;
    int first = e.play2d(path);
    e.setFinishCallback(first, [&](int, const std::string& p) { second = e.play2d(p); });
    Run(0.25);
    EXPECT_GT(second, first);
    EXPECT_TRUE(e.isPlaying(second));
}

TEST_F(AudioEngineTest, UnplayableFilesGiveMinusOneAndALogLine) {
    host::LogCapture log;
    auto& e = AudioEngine::Get();
    std::string text = dir.write("notes.txt", "not audio");
    // 100 bytes hold the 44-byte header and 56 bytes of samples, far fewer than the header
    // announces.
    std::string cut = dir.write("cut.wav", Wav(1).substr(0, 100));
    EXPECT_EQ(e.play2d(dir.path() + "missing.wav"), -1);
    EXPECT_EQ(e.play2d(text), -1);
    EXPECT_EQ(e.play2d(cut), -1);
    EXPECT_TRUE(e.plays().empty());
    // The log lines must come in the order of the calls, and they tell a file that was not found
    // from one that was found but could not be decoded.
    EXPECT_EQ(log.texts("engine"),
              (std::vector<std::string>{"audio: file not found: " + dir.path() + "missing.wav",
                                        "audio: cannot decode " + text + ": not a WAV or Ogg Vorbis file",
                                        "audio: cannot decode " + cut + ": truncated data chunk"}));
}

TEST_F(AudioEngineTest, PreloadCallsBackOnceInTheNextFrame) {
    std::string good = dir.write("a.ogg", ReadFixture("tone.ogg"));
    auto& e = AudioEngine::Get();
    std::vector<bool> results;
    e.preload(good, [&](bool ok) { results.push_back(ok); });
    e.preload(dir.path() + "none.ogg", [&](bool ok) { results.push_back(ok); });
    e.preload(good);
    // The file is already cached when preload returns, yet the callbacks wait for the next frame.
    // Callers can rely on not being called back from inside preload. A missing file also calls
    // back, with false, and leaving out the callback is allowed.
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(e.isCached(good));
    Run(0.1);
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
    EXPECT_NEAR(e.fileDuration(good), 8.0, 0.01);
    e.uncache(good);
    EXPECT_FALSE(e.isCached(good));

    e.preload(good, [&](bool ok) { results.push_back(ok); });
    e.end();  // drops the pending completion
    Run(0.1);
    // The count stays at the two results from before, so the completion that was pending when the
    // engine ended never arrives.
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(AudioEngineTest, FindsFilesThroughTheSearchPaths) {
    dir.write("sfx/a.wav", Wav(0.5));
    host::Files::Get().setPackageRoot(dir.path());
    auto& e = AudioEngine::Get();
    int id = e.play2d("sfx/a.wav");
    AudioEngine::PlayInfo info;
    ASSERT_TRUE(e.playInfo(id, &info));
    // The play keeps both the name the caller used and the resolved path. The cache query also
    // accepts the short name.
    EXPECT_EQ(info.path, "sfx/a.wav");
    EXPECT_EQ(info.fullPath, dir.path() + "sfx/a.wav");
    EXPECT_TRUE(e.isCached("sfx/a.wav"));
    EXPECT_EQ(e.play2d("sfx/b.wav"), -1);
}

TEST_F(AudioEngineTest, ProfileLimitsInstances) {
    std::string path = dir.write("a.wav", Wav(1));
    // The profile allows two plays at a time, so the third returns -1 while both others are
    // running. A play of the same file without a profile is not held to that limit.
    host::AudioProfile profile{"ui", 2};
    auto& e = AudioEngine::Get();
    EXPECT_GE(e.play2d(path, false, 1, &profile), 0);
    EXPECT_GE(e.play2d(path, false, 1, &profile), 0);
    EXPECT_EQ(e.play2d(path, false, 1, &profile), -1);
    EXPECT_GE(e.play2d(path), 0);
}

}  // namespace
