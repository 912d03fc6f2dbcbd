#include "engine/synth/ModAction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace VXS {
namespace {

using namespace ActionTables;

struct FakeSync : SyncProvider {
    float timeBase = 125.0f;
    float tempo = 120.0f;
    float songPosition = 0.0f;
    float transport = 0.0f;
    float getTimeBase() override { return timeBase; }
    float getTempo() override { return tempo; }
    float getSongPosition() override { return songPosition; }
    float getTransportValue() override { return transport; }
};

struct FakePitch : PitchProvider {
    float hz = 0.0f;
    float getVoicePitch(uint64_t, uint64_t) override { return hz; }
};

// Keeps every value a voice reports outside resets.
struct ValueLog : ModListener {
    std::vector<float> values;
    int resets = 0;
    std::vector<int> activations;
    void update(Modulator* source, bool reset) override
    {
        if (reset)
            ++resets;
        else
            values.push_back(source->getValue());
    }
    void onActivation(Modulator*, uint8_t active, uint8_t fromAction) override
    {
        activations.push_back(active * 10 + fromAction);
    }
};

// A host block at full size, 4-byte aligned like the engine's.
struct Block {
    std::vector<uint32_t> words;
    explicit Block(size_t bytes) : words((bytes + 3) / 4, 0) {}
    EngineSharedBlock* get() { return reinterpret_cast<EngineSharedBlock*>(words.data()); }
};

Block makeStepTable()
{
    Block b(kStepTableBytes);
    resetStepTable(b.get());
    for (uint64_t i = 0; i < 128; ++i)
        setStepValue(b.get(), i, static_cast<int8_t>(i));
    return b;
}

// One action with its settings registered, as the controller wires it.
struct Rig {
    Block table;
    AutomSlot settings;
    FakeSync sync;
    FakePitch pitch;
    ValueLog log;
    std::unique_ptr<ModAction> action;

    Rig(Block t, uint64_t number, size_t voices = 1, bool bipolar = false) : table(std::move(t))
    {
        ModAction::registerParameters(settings, number, nullptr);
        action = std::make_unique<ModAction>(voices, table.get(), bipolar, number);
        action->bind(0, &settings, &settings.zone(0), &sync, &pitch);
        for (size_t v = 0; v < action->voiceCount(); ++v)
            action->voice(v).addListener(&log);
    }
    void set(uint16_t slot, float value) { ModAction::setParameter(settings, slot, value); }
    ModActionVoice& voice() { return action->voice(0); }
    // Fires the voice n times; the frames it asked for each time.
    std::vector<int64_t> fire(int n, double rate = 1000.0)
    {
        std::vector<int64_t> frames;
        for (int i = 0; i < n; ++i)
            frames.push_back(voice().onTimer(rate));
        return frames;
    }
};

std::vector<float> asFloats(std::initializer_list<int> list) { return std::vector<float>(list.begin(), list.end()); }

TEST(StepAction, FrameSelectsABlockOfStepsAndOneShotParksOnItsLastStep)
{
    Rig rig(makeStepTable(), 0);
    rig.set(kAutomStepCount, 8);
    rig.set(kAutomFrame, 2);
    rig.action->restartAll();
    EXPECT_EQ(rig.voice().position(), 16u);
    rig.fire(11);
    EXPECT_EQ(rig.log.values, asFloats({16, 17, 18, 19, 20, 21, 22, 23, 23, 23, 23}));
}

TEST(StepAction, LoopModesFollowTheHeldFlag)
{
    struct Case {
        int loopMode;
        int stepsHeld;  // then released
        std::vector<float> expected;
    };
    const Case cases[] = {
        // Sustain loop: loops 2..5 while held; the step already due still plays, then the release part.
        {1, 8, asFloats({0, 1, 2, 3, 4, 5, 2, 3, 4, 6, 7, 7, 7})},
        {1, 3, asFloats({0, 1, 2, 3, 6, 7, 7, 7, 7, 7, 7, 7, 7})},
        // Loop: the release changes nothing.
        {2, 3, asFloats({0, 1, 2, 3, 4, 5, 2, 3, 4, 5, 2, 3, 4})},
        // One-shot ignores the loop points.
        {0, 3, asFloats({0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7})},
        // Unknown modes keep playing the first step.
        {7, 3, asFloats({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        Rig rig(makeStepTable(), 3);
        rig.set(kAutomStepCount, 8);
        rig.set(kAutomLoopIn, 2);
        rig.set(kAutomLoopOut, 5);
        rig.set(kAutomLoopMode, static_cast<float>(c.loopMode));
        rig.action->release(0, true);
        rig.action->restart(0);
        rig.fire(c.stepsHeld);
        rig.action->release(0, false);
        rig.fire(13 - c.stepsHeld);
        EXPECT_EQ(rig.log.values, c.expected) << "loop mode " << c.loopMode << " held " << c.stepsHeld;
    }
}

TEST(StepAction, RampScalesTheFirstStepsAndWaitsOutTheDelay)
{
    struct Case {
        int ramp;
        int delay;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {4, 0, asFloats({25, 50, 75, 100, 100})},
        {4, 2, asFloats({25, 25, 25, 50, 75, 100})},
        {0, 2, asFloats({100, 100, 100, 100})},
    };
    for (const Case& c : cases) {
        Block table(kStepTableBytes);
        resetStepTable(table.get());
        for (uint64_t i = 0; i < 32; ++i)
            setStepValue(table.get(), i, 100);
        Rig rig(std::move(table), 1);
        rig.set(kAutomRamp, static_cast<float>(c.ramp));
        rig.set(kAutomDelay, static_cast<float>(c.delay));
        rig.action->restartAll();
        rig.fire(static_cast<int>(c.expected.size()));
        EXPECT_EQ(rig.log.values, c.expected) << "ramp " << c.ramp << " delay " << c.delay;
    }
}

TEST(StepAction, StepDurationsFollowRateModeSpeedAndSwing)
{
    struct Case {
        int rateMode;
        float speed;
        float swingPercent;
        float pitchHz;
        double frameRate;
        std::vector<int64_t> expected;
    };
    // Time base 150 makes one step of ratio 1/16 last 0.1 s in rate mode 1.
    const Case cases[] = {
        {1, 1.0f, 20.0f, 0.0f, 1000.0, {80, 120, 80, 120}},
        {1, 1.0f, 0.0f, 0.0f, 1000.0, {100, 100, 100}},
        {1, 2.0f, 0.0f, 0.0f, 1000.0, {50, 50}},
        // Tempo 120: a sixteenth note.
        {0, 1.0f, 0.0f, 0.0f, 1000.0, {125, 125}},
        // Voice pitch: 128 / 16 / 440 s a step; below 1 Hz, 8 s.
        {2, 1.0f, 0.0f, 440.0f, 44000.0, {800, 800}},
        {2, 1.0f, 0.0f, 0.5f, 1000.0, {8000}},
        // Fractions carry over: 1000/3 frames a step.
        {1, 3.0f, 0.0f, 0.0f, 10000.0, {333, 334, 333, 333, 334, 333}},
        // Swing beyond the limit is clamped: no step ever lasts zero frames or less.
        {1, 1.0f, 150.0f, 0.0f, 1000.0, {5, 195, 5, 195}},
        {1, 1.0f, -300.0f, 0.0f, 1000.0, {195, 5, 195, 5}},
    };
    for (const Case& c : cases) {
        Rig rig(makeStepTable(), 0);
        rig.sync.timeBase = 150.0f;
        rig.pitch.hz = c.pitchHz;
        rig.set(kAutomRateMode, static_cast<float>(c.rateMode));
        rig.set(kAutomSpeed, c.speed);
        rig.set(kAutomSwing, c.swingPercent);
        rig.action->restartAll();
        EXPECT_EQ(rig.fire(static_cast<int>(c.expected.size()), c.frameRate), c.expected)
            << "rate mode " << c.rateMode << " speed " << c.speed << " swing " << c.swingPercent;
    }
}

TEST(StepAction, ResumeSeeksTheSongPositionsStepAndWaitsForItsEnd)
{
    struct Case {
        float songPosition;
        float transport;
        int64_t expectedFrames;
        float expectedValue;  // -1: nothing played
    };
    // Tempo 120, ratio 1/16: a step is 0.25 quarter notes, 125 ms.
    const Case cases[] = {
        {5.5f, 0.0f, 125, 22},
        {5.625f, 0.0f, 63, 22},  // half way through step 22
        {5.5f, 4.0f, 125, 6},
        {1.0f, 2.0f, 0, -1},  // before the transport start
    };
    for (const Case& c : cases) {
        Rig rig(makeStepTable(), 0);
        rig.sync.songPosition = c.songPosition;
        rig.sync.transport = c.transport;
        rig.action->restartAll();
        EXPECT_EQ(rig.action->resume(0, 1000.0), c.expectedFrames) << c.songPosition;
        if (c.expectedValue < 0) {
            EXPECT_TRUE(rig.log.values.empty());
            continue;
        }
        ASSERT_EQ(rig.log.values.size(), 1u);
        EXPECT_EQ(rig.log.values[0], c.expectedValue);
        rig.fire(1);
        EXPECT_EQ(rig.log.values.back(), c.expectedValue + 1);
    }
}

}  // namespace
}  // namespace VXS
