#include "engine/synth/LayerManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace VXS {
namespace {

// Logs every call as text; capabilities per layer as the SID instrument answers them.
struct RecordingListener : LayerListener {
    std::vector<std::string> calls;
    std::array<int32_t, 4> caps{31, 31, 31, 19};
    int displays = 0;

    void log(const char* what, uint64_t voice, uint64_t layer, int key = -1)
    {
        std::string s = std::string(what) + " v" + std::to_string(voice) + " L" + std::to_string(layer);
        if (key >= 0)
            s += " k" + std::to_string(key);
        calls.push_back(s);
    }
    void updatePitch(uint64_t v, uint64_t l) override { log("pitch", v, l); }
    void updateAmplitude(uint64_t v, uint64_t l) override { log("amp", v, l); }
    void noteOn(uint64_t v, uint64_t l, uint8_t key) override { log("on", v, l, key); }
    void noteOff(uint64_t v, uint64_t l) override { log("off", v, l); }
    void updateLevel(uint64_t v, uint64_t l, uint8_t key) override { log("level", v, l, key); }
    void retrigger(uint64_t v, uint64_t l, uint8_t key) override { log("retrig", v, l, key); }
    void startLayerVoice(uint64_t v, uint64_t l, uint8_t key) override { log("start", v, l, key); }
    void onLayerDisplay(const uint8_t*) override { ++displays; }
    int32_t getLayerCapabilities(uint64_t layer) override { return layer < 4 ? caps[layer] : 0; }

    size_t count(const std::string& call) const
    {
        size_t n = 0;
        for (const auto& c : calls)
            n += c == call;
        return n;
    }
};

std::unique_ptr<PatchBase> fourLayerPatch()
{
    auto patch = std::make_unique<PatchBase>();
    patch->setName("Base");
    for (uint64_t l = 0; l < kLayerCount; ++l) {
        patch->layers[l] = std::make_unique<LayerBase>();
        patch->layers[l]->layerNumber = l;
    }
    patch->layers[0]->active = 1;
    return patch;
}

struct LayerRig {
    LayerManager manager;
    RecordingListener listener;
    explicit LayerRig(int32_t mode = 0)
    {
        manager.setPatch(fourLayerPatch());
        manager.setup(&listener, mode);
        listener.calls.clear();
    }
    LayerBase& layer(uint64_t l) { return *manager.layer(l); }
    // One timer tick at 24 kHz (100 frames).
    int64_t tick() { return manager.onTimer(24000.0); }
};

TEST(LayerManager, DelayedStartFiresAfterItsTicksUnlessCancelled)
{
    struct Case {
        float delayStart;  // hundredths of a second
        int ticksToStart;  // 0: starts at note on
    };
    const Case cases[] = {{10.0f, 25}, {1.0f, 4}, {0.0f, 0}, {100.0f, 242}};  // 1/240 s steps in single precision
    for (const Case& c : cases) {
        LayerRig rig;
        rig.manager.setLayerParameter(0, kLayerDelayStart, c.delayStart);
        rig.manager.noteOn(0, 3, 60, 100, 60);
        int ticks = 0;
        while (rig.listener.count("start v3 L0 k60") == 0 && ticks < 1000) {
            rig.tick();
            ++ticks;
        }
        EXPECT_EQ(ticks, c.ticksToStart) << "delay " << c.delayStart;
        EXPECT_EQ(rig.manager.voices(0).gate[3], 1.0f);
    }

    // A note off before the start cancels it and still stops the layer voice.
    LayerRig rig;
    rig.manager.setLayerParameter(0, kLayerDelayStart, 10.0f);
    rig.manager.noteOn(0, 3, 60, 100, 60);
    for (int i = 0; i < 10; ++i)
        rig.tick();
    rig.manager.noteOff(0, 3);
    for (int i = 0; i < 50; ++i)
        rig.tick();
    EXPECT_EQ(rig.listener.count("start v3 L0 k60"), 0u);
    EXPECT_EQ(rig.listener.count("off v3 L0"), 1u);
}

TEST(LayerManager, TimerTicks240TimesPerSecondOfRenderedTime)
{
    struct Case {
        double rate;
        int64_t framesInOneSecond;
    };
    const Case cases[] = {{24000.0, 24000}, {44100.0, 44100}, {985248.0, 985248}, {1000.0, 1000}};
    for (const Case& c : cases) {
        LayerRig rig;
        int64_t frames = 0;
        for (int i = 0; i < 240; ++i)
            frames += rig.manager.onTimer(c.rate);
        EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(c.framesInOneSecond), 1.0) << c.rate;
    }
    LayerManager empty;
    EXPECT_EQ(empty.onTimer(48000.0), tolvar::QuantumTimer::kNever);
}

TEST(LayerManager, GlideShrinksTheOffsetByModeAndAmount)
{
    struct Case {
        float amount;
        int mode;
        float startOffset;
        std::vector<float> expected;  // offsets after each tick
    };
    const float f = 100.0f * 0.0098738f;
    const Case cases[] = {
        {91.0f, 1, 25.0f, {15.0f, 5.0f, 0.0f, 0.0f}},
        {91.0f, 1, -25.0f, {-15.0f, -5.0f, 0.0f, 0.0f}},
        {100.0f, 1, 3.0f, {2.0f, 1.0f, 0.0f}},
        {100.0f, 0, -1200.0f, {-1200.0f * f, -1200.0f * f * f}},
        {100.0f, 0, 0.5f, {0.0f}},
        {50.0f, 3, 40.0f, {40.0f, 40.0f}},  // unknown modes leave it
    };
    for (const Case& c : cases) {
        LayerRig rig;
        rig.manager.setLayerParameter(0, kLayerGlideAmount, c.amount);
        rig.manager.setLayerParameter(0, kLayerGlideMode, static_cast<float>(c.mode));
        // Glide from key 60 to a key that gives the wanted start offset in cents.
        rig.manager.noteOn(0, 0, 60, 100, 60);
        rig.manager.voiceStarted(0, 0, 60, 100, true, true, true);
        auto& glide = const_cast<LayerManager::GlideState&>(rig.manager.voices(0).glide[0]);
        glide.offset = c.startOffset;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            rig.tick();
            EXPECT_FLOAT_EQ(rig.manager.voices(0).glide[0].offset, c.expected[i])
                << "amount " << c.amount << " mode " << c.mode << " tick " << i;
        }
    }
}

TEST(LayerManager, GlideFromKey60To72RunsDownToZero)
{
    LayerRig rig;
    rig.manager.setLayerParameter(0, kLayerGlideAmount, 100.0f);
    rig.manager.noteOn(0, 0, 60, 100, 60);
    rig.manager.voiceStarted(0, 0, 72, 100, true, true, true);
    EXPECT_FLOAT_EQ(rig.manager.getPitchOffsetCents(0, 0), -1200.0f);
    int ticks = 0;
    while (rig.manager.voices(0).glide[0].offset != 0.0f && ticks < 2000) {
        rig.tick();
        ++ticks;
    }
    // 1200 x 0.98738^n drops below 1 cent after 558 ticks; the next tick zeroes it.
    EXPECT_EQ(ticks, 1 + static_cast<int>(std::ceil(std::log(1.0 / 1200.0) / std::log(0.98738))));
    EXPECT_GE(rig.listener.count("pitch v0 L0"), static_cast<size_t>(ticks));
}

TEST(LayerManager, AGlideWithoutAPreviousKeyStartsAtTheNote)
{
    LayerRig rig;
    rig.manager.setLayerParameter(0, kLayerGlideAmount, 100.0f);
    rig.manager.resetGlide(0);
    rig.manager.voiceStarted(0, 0, 60, 100, true, true, true);
    EXPECT_EQ(rig.manager.getPitchOffsetCents(0, 0), 0.0f);
    // The next note glides from the one before.
    rig.manager.voiceStarted(0, 0, 62, 100, true, true, true);
    EXPECT_FLOAT_EQ(rig.manager.getPitchOffsetCents(0, 0), -200.0f);
}

TEST(LayerManager, PitchOffsetAddsTransposeDetuneAndGlide)
{
    LayerRig rig;
    rig.manager.setLayerParameter(0, kLayerTranspose, 12.0f);
    rig.manager.setLayerParameter(0, kLayerDetune, -7.0f);
    EXPECT_FLOAT_EQ(rig.manager.getPitchOffsetCents(0, 0), 1193.0f);
    EXPECT_FLOAT_EQ(rig.manager.applyLayerPitch(0, 0, 440.0f), 440.0f * std::exp2(1193.0f / 1200.0f));
    // Voices beyond the layer's count read voice 0.
    EXPECT_FLOAT_EQ(rig.manager.getPitchOffsetCents(0, 40), 1193.0f);
    EXPECT_EQ(rig.manager.applyLayerPitch(1, 0, 440.0f), 440.0f);
    EXPECT_GT(rig.listener.count("pitch v11 L0"), 0u);
}

}  // namespace
}  // namespace VXS
