// The note, publish and recombine paths run on the audio thread: they must not
// touch the allocator. This program replaces the C allocator with counting
// functions, so it is kept apart from the other synth tests.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/CountingAllocator.h"
#include "engine/synth/LayerManager.h"
#include "engine/synth/ModAction.h"
#include "engine/synth/ModulationMatrix.h"
#include "engine/synth/SynthController.h"
#include "engine/synth/SynthTestSupport.h"
#include "engine/synth/VoiceManager.h"

namespace VXS {
namespace {

struct QuietVoiceListener : VoiceListener {
    VoiceManager* manager = nullptr;
    void voiceRelease(uint64_t, uint64_t voice, uint8_t, uint8_t) override
    {
        manager->markVoiceFree(voice);
    }
};

struct SinkListener : ParameterActionListener {
    float last = 0;
    void onActionValue(uint64_t, uint16_t, bool, float value) override { last = value; }
};

TEST(NoAllocation, TheCounterSeesAllocations)
{
    const long before = tolvar::test::allocatorCalls();
    std::vector<int> v;
    v.push_back(1);
    EXPECT_GT(tolvar::test::allocatorCalls() - before, 0);
}

TEST(NoAllocation, NotesPedalsBendsPublishingAndRecombiningAllocateNothing)
{
    // Everything that may allocate happens here, before counting: building,
    // init, and binding routes (listener registration).
    VoiceManager vm;
    QuietVoiceListener voiceListener;
    voiceListener.manager = &vm;
    vm.init(&voiceListener, 7);
    ModSourceBlock block;
    MpeSources mpe;

    ParameterInfo desc("Cutoff", ParameterInfo::kContinuous, 0x0F, 0, 0, 127, 64);
    SinkListener sink;
    ParameterAction offset, accum, scale, replace;
    ParameterAction* actions[] = {&offset, &accum, &scale, &replace};
    const uint8_t maths[] = {kMathOffset, kMathAccum, kMathScale, kMathReplace};
    std::array<Modulator*, kMaxVoices> sources{};
    std::array<Modulator*, kMaxVoices> controls{};
    ASSERT_TRUE(ModulationMatrix::resolveSource(block, "CC7", sources.data(), 1, false));
    ASSERT_TRUE(ModulationMatrix::resolveSource(block, "PB", controls.data(), 1, false));
    for (int i = 0; i < 4; ++i) {
        actions[i]->bind(static_cast<uint64_t>(i), 0, &desc, &sink);
        actions[i]->setMathMode(maths[i]);
        BoundRoute r;
        r.source = sources[0];
        r.control = controls[0];
        r.sourceFunc = kFuncSqrtInv;
        actions[i]->addRoute(r);
        BoundRoute velocity;
        velocity.source = &block.monoVelocity;
        actions[i]->addRoute(velocity);
    }
    ASSERT_TRUE(ModulationMatrix::resolveSource(block, "POLYKT", sources.data(), kMaxVoices, true));
    for (size_t v = 0; v < kMaxVoices; ++v) {
        vm.detuneActions()[v].setMathMode(kMathOffset);
        BoundRoute kt;
        kt.source = sources[v];
        kt.amount = 0.01f;
        vm.detuneActions()[v].addRoute(kt);
        BoundRoute cp;
        cp.source = mpe.pressure(0, v);
        vm.amplitudeActions()[v].addRoute(cp);
    }

    const long before = tolvar::test::allocatorCalls();
    for (int round = 0; round < 3; ++round) {
        for (uint8_t k = 40; k < 70; ++k) {
            vm.noteOn(k, 100, -1, kNoteMidi);
            const int64_t voice = vm.findVoiceForKey(k);
            block.publishVoiceStart(static_cast<size_t>(voice), k, 100);
            block.publishControl(7, k);
            block.publishPitchBend(pitchBendFrom14(k, 70));
            vm.pitchBend14(k, 70);
            mpe.pressure(0, static_cast<uint64_t>(voice))->publish(0.5f);
        }
        vm.sustainPedal(true);
        vm.sostenutoPedal(true);
        for (uint8_t k = 40; k < 70; ++k) vm.noteOff(k, 0, -1, kNoteMidi);
        vm.sostenutoPedal(false);
        vm.sustainPedal(false);
        vm.noteOnWithId(60, 5, 0.7f);
        vm.findVoiceForNoteId(kExpTuning, 5, 33.0f);
        vm.noteOn(61, 90, 2, kNoteMember);
        vm.voicePitchBend(2, 0.3f);
        vm.setMasterTune(round * 3.0f);
        for (ParameterAction* a : actions) a->setBaseValue(round * 10.0f);
        vm.detuneActions()[3].setBaseValue(5);
        block.publishProgram(3);
        block.publishChannelPressure(4);
        block.publishPolyAftertouch(1, 5);
        block.publishExpression(kExpPan, 2, 0.1f);
        vm.controlChange(123, 0);
    }
    EXPECT_EQ(tolvar::test::allocatorCalls() - before, 0);
    EXPECT_NE(sink.last, 0.0f) << "the routes did recombine";
}

struct BoundSynth : testing::ConcreteSynth {
    BoundSynth()
    {
        layerListener.logging = false;
        init();
    }
};

TEST(NoAllocation, RawMidiAndHostNoteEventsAllocateNothingInAnyMode)
{
    BoundSynth synth;
    SinkListener sink;
    ParameterInfo desc("Cutoff", ParameterInfo::kContinuous, 0x0F, 0, 0, 127, 64);
    std::array<ParameterAction, kPartCount> actions;
    for (uint64_t p = 0; p < kPartCount; ++p) {
        actions[p].bind(p, 0, &desc, &sink);
        BoundRoute r;
        r.source = &synth.sourceBlock(p).controllerForRoute(1);
        actions[p].addRoute(r);
        BoundRoute mpe;
        mpe.source = synth.mpeSources().cc74(p % 2, 0);
        actions[p].addRoute(mpe);
    }
    const int32_t modes[] = {kChannelModeOmni, kChannelModeParts, kChannelModeParts0,
                             kChannelModeMpe, kChannelModeOff};
    long allocations = 0;
    for (int32_t mode : modes) {
        synth.setChannelMode(mode);
        const long before = tolvar::test::allocatorCalls();
        for (uint8_t ch = 0; ch < 16; ++ch) {
            const auto c = static_cast<uint8_t>(ch);
            synth.processMidi(0xB0 | c, 74, 30);
            synth.processMidi(0xD0 | c, 40, 0);
            synth.processMidi(0xE0 | c, 3, 70);
            synth.processMidi(0x90 | c, 40 + ch, 100);
            synth.processMidi(0xA0 | c, 40 + ch, 100);
            synth.processMidi(0xB0 | c, 1, ch);
            synth.processMidi(0xB0 | c, 74, 90);
            synth.processMidi(0xE0 | c, 0, 20);
            synth.processMidi(0xC0 | c, 3, 0);
            synth.processMidi(0xB0 | c, 101, 0);
            synth.processMidi(0xB0 | c, 100, 6);
            synth.processMidi(0xB0 | c, 6, 8);
            synth.processMidi(0xB0 | c, 38, 0);
            synth.processMidi(0xF0 | c, 1, 2);
            synth.noteOnWithId(ch % 5, 100 + ch, 60 + ch, 0.5f, 12.0f);
            synth.noteExpression(ch % 5, 100 + ch, ch % 9, 0.3f);
            synth.noteOffWithId(ch % 5, 100 + ch, 60 + ch);
        }
        for (uint8_t ch = 0; ch < 16; ++ch)
            synth.processMidi(static_cast<uint8_t>(0x80 | ch), 40 + ch, 0);
        allocations += tolvar::test::allocatorCalls() - before;
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_NE(sink.last, 0.0f) << "the routes did recombine";
}

struct CountingLayerListener : LayerListener {
    LayerManager* manager = nullptr;
    float sum = 0.0f;
    void updatePitch(uint64_t v, uint64_t l) override
    {
        sum += manager->applyLayerPitch(l, v, 440.0f);
    }
    void updateAmplitude(uint64_t v, uint64_t l) override
    {
        sum += manager->getLayerAmplitude(l, v);
    }
    void noteOn(uint64_t, uint64_t, uint8_t) override { sum += 1.0f; }
    void noteOff(uint64_t, uint64_t) override { sum += 1.0f; }
    void updateLevel(uint64_t, uint64_t, uint8_t) override {}
    void retrigger(uint64_t, uint64_t, uint8_t) override {}
};

TEST(NoAllocation, ActionVoicesAndTheLayerManagerRunWithoutAllocating)
{
    struct Sync : SyncProvider {
        float getTimeBase() override { return 125.0f; }
        float getTempo() override { return 133.0f; }
        float getSongPosition() override { return 7.3f; }
        float getTransportValue() override { return 0.0f; }
    } sync;
    std::vector<uint32_t> stepWords(ActionTables::kStepTableBytes / 4);
    std::vector<uint32_t> curveWords(ActionTables::kCurveBlockBytes / 4);
    auto* steps = reinterpret_cast<EngineSharedBlock*>(stepWords.data());
    auto* curve = reinterpret_cast<EngineSharedBlock*>(curveWords.data());
    ActionTables::resetStepTable(steps);
    for (uint64_t i = 0; i < 64; ++i)
        ActionTables::setStepValue(steps, i, static_cast<int8_t>(i * 3));
    ActionTables::writeDefaultCurve(curve);

    std::array<AutomSlot, 2> slots;
    ModAction::registerParameters(slots[0], 0, nullptr);
    ModAction::registerParameters(slots[1], 15, nullptr);
    ModAction::setParameter(slots[0], kAutomLoopMode, kLoopSustain);
    ModAction::setParameter(slots[0], kAutomSwing, 30);
    ModAction::setParameter(slots[0], kAutomRamp, 3);
    ModAction::setParameter(slots[1], kAutomLoopMode, kLoopAlways);
    ModAction::setParameter(slots[1], kAutomLoopOut, 1);
    ModAction stepAction(kMaxVoices, steps, false, 0);
    ModAction curveAction(kMaxVoices, curve, true, 15);
    stepAction.bind(0, &slots[0], &slots[0].zone(0), &sync, nullptr);
    curveAction.bind(0, &slots[1], &slots[1].zone(0), &sync, nullptr);

    SinkListener sink;
    ParameterInfo desc("Cutoff", ParameterInfo::kContinuous, 0x0F, 0, 0, 127, 64);
    std::array<ParameterAction, kMaxVoices> destinations;
    for (size_t v = 0; v < kMaxVoices; ++v) {
        destinations[v].bind(v, 0, &desc, &sink);
        BoundRoute r;
        r.source = &stepAction.voice(v);
        destinations[v].addRoute(r);
        r.source = &curveAction.voice(v);
        destinations[v].addRoute(r);
    }

    LayerManager layers;
    auto patch = std::make_unique<PatchBase>();
    for (auto& l : patch->layers) l = std::make_unique<LayerBase>();
    patch->layers[0]->active = 1;
    patch->layers[0]->delayStart = 2.0f;
    patch->layers[0]->glideAmount = 80.0f;
    patch->layers[1]->active = 1;
    patch->layers[1]->flags = kLayerFlagGated;
    layers.setPatch(std::move(patch));
    CountingLayerListener layerListener;
    layerListener.manager = &layers;
    layers.setup(&layerListener, 0);

    tolvar::QuantumManager queue(64);
    queue.setFrameRate(48000.0);
    stepAction.setActionActive(true);
    curveAction.setActionActive(true);
    stepAction.scheduleVoices(queue);
    curveAction.scheduleVoices(queue);
    queue.schedule(&layers, kLayerManagerCookie);

    const long before = tolvar::test::allocatorCalls();
    for (int round = 0; round < 20; ++round) {
        for (uint64_t v = 0; v < kMaxVoices; ++v) {
            stepAction.release(v, true);
            stepAction.restart(v);
            curveAction.release(v, round % 2 == 0);
            layers.noteOn(0, v, static_cast<uint8_t>(50 + v + round), 100, 60);
            layers.voiceStarted(0, v, static_cast<uint8_t>(52 + v), 100, true, true, true);
        }
        queue.rescheduleCookie(stepAction.cookie(), 0);
        queue.rescheduleTimer(&curveAction.voice(3),
                              static_cast<uint64_t>(curveAction.resume(3, 48000.0)));
        stepAction.restartAll();
        layers.setLayerParameter(0, kLayerTranspose, static_cast<float>(round));
        layers.setLayerParameter(1, kLayerAmp, 0.5f);
        uint64_t left = 48000 / 4;
        while (left > 0) {
            const uint64_t granted = queue.advance(left);
            left -= std::min(granted, left);
        }
        for (uint64_t v = 0; v < kMaxVoices; ++v) {
            stepAction.release(v, false);
            layers.noteOff(0, v);
        }
    }
    EXPECT_EQ(tolvar::test::allocatorCalls() - before, 0);
    EXPECT_NE(sink.last, 64.0f) << "the voices did modulate";
    EXPECT_NE(layerListener.sum, 0.0f);
}

// A synth with a part-wide and a per-voice destination, three step tables and a timer queue.
struct RoutedSynth : testing::ConcreteSynth {
    explicit RoutedSynth(tolvar::QuantumManager* queue) : ConcreteSynth(queue)
    {
        layerListener.logging = false;
        auto add = [this](const char* name, uint8_t flags, float min, float max) {
            ParameterInfo p(name, ParameterInfo::kContinuous, 0x0F, 0, min, max, 0);
            p.m_flags = flags;
            p.m_layerMask = 0xF;
            p.m_index = static_cast<int16_t>(m_registry.size());
            m_registry.push_back(p);
        };
        add("Cutoff", 0, 0, 127);
        add("Pulse", ParameterInfo::kFlagPerVoice, -2048, 4095);
        init();
        for (auto& words : tableWords) {
            words.assign(ActionTables::kStepTableBytes / 8, 0);
            auto* block = reinterpret_cast<EngineSharedBlock*>(words.data());
            ActionTables::resetStepTable(block);
            m_stepTables.push_back({block, static_cast<int64_t>(m_stepTables.size()), false});
        }
        for (size_t n = 0; n < tableWords.size(); ++n) setModActionParameter(n, kAutomEnabled, 1);
    }
    std::array<std::vector<uint64_t>, 3> tableWords;
};

// A text made ready beforehand goes in without the allocator: the routes and their listeners
// find room, the action instances are made, the ones replaced and the old text are handed back.
TEST(NoAllocation, APreparedMatrixTextInstallsWithoutAllocating)
{
    tolvar::QuantumManager queue;
    queue.setFrameRate(48000.0);
    RoutedSynth synth(&queue);
    synth.setModMatrixText(
        "SOURCE=STEP0;DESTINATION=Pulse\nSOURCE=CC1;DESTINATION=Cutoff;CONTROL=PB", 1);
    const char* texts[] = {
        "SOURCE=STEP0;DESTINATION=Cutoff\nSOURCE=STEP1;DESTINATION=Pulse\n"
        "SOURCE=STEP2;DESTINATION=Pulse;CONTROL=CC2\nSOURCE=POLYVEL;DESTINATION=Pulse\n"
        "SOURCE=CC1;DESTINATION=Nowhere",
        "SOURCE=STEP1;DESTINATION=Pulse;CONTROL=CC2\nSOURCE=CC3;DESTINATION=Cutoff",
        "SOURCE=STEP1;DESTINATION=Pulse;CONTROL=CC2\nSOURCE=CC3;DESTINATION=Cutoff",
        "",
    };
    for (const char* text : texts) {
        PreparedMatrix ready;
        SynthController::prepareModMatrix(text, 2, ready);
        synth.surveyModMatrix(ready);
        SynthController::makeModActions(ready);
        const long before = tolvar::test::allocatorCalls();
        const bool complete = synth.installModMatrix(ready);
        EXPECT_EQ(tolvar::test::allocatorCalls() - before, 0) << text;
        EXPECT_TRUE(complete) << text;
        EXPECT_EQ(synth.modMatrixText(), text);
    }
}
}  // namespace
}  // namespace VXS
