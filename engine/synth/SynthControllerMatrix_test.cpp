/*
 * Binds modulation texts on a small synth, writes the resulting routes out as strings and compares
 * them with expected ones. One table of cases serves two tests: the first binds each text
 * directly, the second prepares and installs it and demands the same result as the direct way. The
 * other tests look at what those strings leave out, such as refused installs, unknown
 * destinations, hooks, queue entries, table resets and a value sent from MIDI to a listener. Table
 * sources need their blocks attached before a text is set.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/synth/ActionTables.h"
#include "engine/synth/SynthTestSupport.h"

namespace VXS {
namespace {

// A synth with a small registry:
//   Cutoff   0..127, part mask 0x5
//   Zoned    0..127, part mask 0xF ANDed with the route's trigger zones
//   Pulse    per voice, 0..4095, every part
//   NoScale  0..127, REPLACE and OFFSET only
//   Special  handled by bindSpecialRoute
//   NoId     id -1: takes no routes
struct MatrixSynth : testing::ConcreteSynth {
    int specialRoutes = 0;
    std::vector<std::string> bound;  // onRouteBound calls

    explicit MatrixSynth(tolvar::QuantumManager* queue = nullptr) : ConcreteSynth(queue)
    {
        auto add = [this](const char* name, uint8_t modes, uint8_t flags, int16_t mask, float min,
                          float max) {
            ParameterInfo p(name, ParameterInfo::kContinuous, modes, 0, min, max, 0);
            p.m_flags = flags;
            p.m_layerMask = mask;
            // The id equals the position in the registry, which is also the number that the
            // binding hook and the value listener report: Cutoff is 0, Zoned 1 and so on.
            p.m_index = static_cast<int16_t>(m_registry.size());
            m_registry.push_back(p);
        };
        add("Cutoff", 0x0F, 0, 0x5, 0, 127);
        add("Zoned", 0x0F, ParameterInfo::kFlagLayerMaskAnd, 0xF, 0, 127);
        // The negative minimum makes a table action bipolar when this parameter is the first to
        // use it.
        add("Pulse", 0x0F, ParameterInfo::kFlagPerVoice, 0xF, -2048, 4095);
        // Scaling is not among these modes, so a route that asks for it shows up with the plain
        // offset math.
        add("NoScale", 0x03, 0, 0xF, 0, 127);
        add("Special", 0x0F | ParameterInfo::kModSpecial, 0, 0xF, 0, 127);
        add("NoId", 0x0F, 0, 0xF, 0, 127);
        // Changed before init, so that the parameter's list of destinations stays empty.
        m_registry.back().m_index = -1;
        // Runs once the registry is complete, because the destination lists are sized from it.
        init();
    }
    uint8_t bindSpecialRoute(const ModulationRoute&) override
    {
        // Counts the call and draws no route, so a special parameter leaves no trace in
        // describe().
        ++specialRoutes;
        return 1;
    }
    void onRouteBound(int32_t kind, uint64_t index, int64_t extra,
                      std::vector<ParameterAction>*) override
    {
        // Written as kind:index:extra, so a hook call for parameter 0 reads "0:0:0".
        bound.push_back(std::to_string(kind) + ":" + std::to_string(index) + ":" +
                        std::to_string(extra));
    }

    // Names every source that a route of the tests may use.
    std::string nameOf(const Modulator* m)
    {
        // Sources are recognised by address. The part follows the @, and an address found nowhere
        // gives "?", which makes a comparison fail visibly.
        for (uint64_t b = 0; b < kPartCount; ++b) {
            ModSourceBlock& s = sourceBlock(b);
            const std::string at = "@" + std::to_string(b);
            for (unsigned c = 0; c < 128; ++c)
                if (s.controller(static_cast<uint8_t>(c)) == m)
                    return "CC" + std::to_string(c) + at;
            if (m == &s.pitchBend) return "PB" + at;
            if (m == &s.monoVelocity) return "MONOVEL" + at;
            for (size_t v = 0; v < kMaxVoices; ++v) {
                if (m == &s.polyVelocity[v]) return "POLYVEL" + std::to_string(v) + at;
                if (m == &s.expression[kExpPan][v]) return "EXP_PAN" + std::to_string(v) + at;
            }
            // An action voice reads slot.voice/voices@part: "ACT16.11/12@0" is voice 11 of a
            // twelve-voice instance in slot 16 of part 0.
            for (size_t n = 0; n < kModActionCount; ++n)
                if (ModAction* a = modAction(b, n))
                    for (size_t v = 0; v < a->voiceCount(); ++v)
                        if (m == static_cast<Modulator*>(&a->voice(v)))
                            return "ACT" + std::to_string(n) + "." + std::to_string(v) + "/" +
                                   std::to_string(a->voiceCount()) + at;
        }
        for (uint64_t p = 0; p < 2; ++p)
            for (uint64_t v = 0; v < kMpeVoiceSlots; ++v)
                if (m == m_mpe.pressure(p, v))
                    return "MPE_CP" + std::to_string(v) + "@" + std::to_string(p);
        return "?";
    }

    // One entry per route: destination/voice<source, then *control, amount, math and scaling where
    // they differ from the plain case. "Cutoff/0<CC1@0*PB@0 m8;" is a controller with pitch bend
    // as control and math mode 8.
    std::string routesOf(const std::string& name, const std::vector<ParameterAction>& list)
    {
        std::ostringstream out;
        for (size_t v = 0; v < list.size(); ++v) {
            // Voice 0 and the last voice stand for the rest.
            if (v != 0 && v + 1 != list.size()) continue;
            for (const BoundRoute& r : list[v].routes()) {
                out << name << "/" << v << "<" << nameOf(r.source);
                if (r.control) out << "*" << nameOf(r.control);
                // Amount 1 and offset math are left out, which keeps the common expectations
                // short.
                if (r.amount != 1.0f) out << " a" << r.amount;
                if (list[v].math() != kMathOffset) out << " m" << int(list[v].math());
                if (r.scaleToRange) out << " scaled";
                out << ";";
            }
        }
        return out.str();
    }

    // Every route of every destination, in a fixed order.
    std::string describe()
    {
        // Parameters come first in registry order, then voice detune, layer amp and action speed.
        // Other voice, layer and action destinations are not written, so a route to a step's delay
        // has to be checked through the hook.
        std::string out;
        for (size_t i = 0; i < m_parameterDestinations.size(); ++i)
            out += routesOf(m_registry[i].name(), m_parameterDestinations[i]);
        for (uint64_t p = 0; p < kPartCount; ++p) {
            VoiceManager& vm = voiceManager(p);
            out += routesOf("vm" + std::to_string(p) + ".detune", vm.detuneActions());
        }
        for (uint64_t l = 0; l < kLayerCount; ++l)
            out += routesOf("L" + std::to_string(l) + ".amp", m_layerManager.voices(l).amp);
        for (size_t n = 0; n < kModActionCount; ++n)
            for (uint64_t b = 0; b < kPartCount; ++b)
                out += routesOf("act" + std::to_string(n) + "z" + std::to_string(b) + ".speed",
                                m_automSlots[n].zone(b).speedActions);
        return out;
    }
};

// Host-owned step-table and curve blocks.
struct Tables {
    // Growing the outer vector moves the inner ones without moving their data, so blocks handed
    // out earlier keep their addresses. The 64-bit elements give the blocks eight-byte alignment.
    std::vector<std::vector<uint64_t>> storage;
    EngineSharedBlock* make(size_t bytes)
    {
        // Rounds up to whole words: 9 bytes give (9 + 7) / 8 = 2 words, zero-filled.
        storage.emplace_back((bytes + 7) / 8, 0);
        return reinterpret_cast<EngineSharedBlock*>(storage.back().data());
    }
    // Call it once per synth and before the text, since a route to a table that is not attached
    // binds nothing.
    void attach(MatrixSynth& synth, size_t steps, size_t curves)
    {
        for (size_t i = 0; i < steps; ++i) {
            EngineSharedBlock* b = make(ActionTables::kStepTableBytes);
            ActionTables::resetStepTable(b);
            // The last field is the in-use mark, which binding sets and each reset of the
            // modulation clears.
            synth.stepTables().push_back({b, static_cast<int64_t>(i), false});
        }
        for (size_t i = 0; i < curves; ++i) {
            EngineSharedBlock* b = make(ActionTables::kCurveBlockBytes);
            ActionTables::writeDefaultCurve(b);
            synth.curveTables().push_back({b, static_cast<int64_t>(i), false});
        }
    }
};

// As the cases show, mode 1 binds part 0, mode 3 follows the part mask, mode 5 goes through the
// map from layers to parts, and mode 0 binds no parameter.
struct MatrixCase {
    int32_t mode;
    const char* text;
    const char* routes;  // as describe() gives them, two step tables and two curves attached
};

const std::vector<MatrixCase>& matrixCases()
{
    // Empty expectations matter as much as the others: a leading space, a stray equals sign or a
    // negative amount with INV=1 gives no route. The two STEP0 pairs differ only in order: with
    // Pulse first the action has twelve voices and Cutoff reads voice 0, while with Cutoff first
    // it has one voice that all twelve Pulse voices read.
    static const std::vector<MatrixCase> cases = {
        {1, "SOURCE=CC1;DESTINATION=Cutoff", "Cutoff/0<CC1@0;"},
        {1, "source=cc1;destination=cutoff;amount=0,25", "Cutoff/0<CC1@0 a0.25;"},
        {1, " SOURCE=CC1;DESTINATION=Cutoff", ""},
        {1, "SOURCE=CC1;DESTINATION=Cut=off", ""},
        {1, "SOURCE=CC1;DESTINATION=Cutoff;AMOUNT=0.5;INV=1", "Cutoff/0<CC1@0 a-0.5;"},
        {1, "SOURCE=CC1;DESTINATION=Cutoff;AMOUNT=-0.5;INV=1", ""},
        {1, "SOURCE=CC1;DESTINATION=Cutoff;AMOUNT=-0.5;INV=0", "Cutoff/0<CC1@0 a-0.5;"},
        {1, "SOURCE=CC1;DESTINATION=Cutoff;CONTROL=PB;MATH=scale", "Cutoff/0<CC1@0*PB@0 m8;"},
        {1, "SOURCE=CC1;DESTINATION=NoScale;MATH=SCALE", "NoScale/0<CC1@0;"},
        {1, "SOURCE=CC1;DESTINATION=NoId", ""},
        {1, "SOURCE=NOSUCH;DESTINATION=Cutoff", ""},
        {1, "SOURCE=CC1;DESTINATION=Nowhere", ""},
        {1, "just a remark\nSOURCE=CC3;DESTINATION=Cutoff\r\n", "Cutoff/0<CC3@0;"},
        // Per-voice destinations read per-voice sources; part-wide ones the twin.
        {1, "SOURCE=POLYVEL;DESTINATION=Pulse", "Pulse/0<POLYVEL0@0;Pulse/11<POLYVEL11@0;"},
        {1, "SOURCE=POLYVEL;DESTINATION=Cutoff", "Cutoff/0<MONOVEL@0;"},
        {1, "SOURCE=EXP_PAN;DESTINATION=Pulse", "Pulse/0<EXP_PAN0@0;Pulse/11<EXP_PAN11@0;"},
        {1, "SOURCE=EXP_PAN;DESTINATION=Cutoff", ""},
        {1, "SOURCE=MPE_CP;DESTINATION=Pulse", "Pulse/0<MPE_CP0@0;Pulse/11<MPE_CP11@0;"},
        // Blocks by channel mode and part mask.
        {3, "SOURCE=CC1;DESTINATION=Cutoff", "Cutoff/0<CC1@0;Cutoff/0<CC1@2;"},
        {3, "SOURCE=CC1;DESTINATION=Zoned;TRIGGER_ZONE=2", "Zoned/0<CC1@2;"},
        {3, "SOURCE=CC1;DESTINATION=Zoned;TRIGGER_ZONE=20", ""},
        {3, "SOURCE=CC1;DESTINATION=Cutoff;TRIGGER_ZONE=1", "Cutoff/0<CC1@0;Cutoff/0<CC1@2;"},
        // Mode 5: parts 0 and 2 of the mask both name block 0; the second binding replaces the
        // first.
        {5, "SOURCE=CC1;DESTINATION=Cutoff", "Cutoff/0<CC1@0;"},
        {0, "SOURCE=CC1;DESTINATION=Cutoff", ""},
        // Voice and layer destinations.
        {1, "SOURCE=PB;DESTINATION=Voice Detune", "vm0.detune/0<PB@0;vm0.detune/11<PB@0;"},
        {3, "SOURCE=PB;DESTINATION=VOICE DETUNE",
         "vm0.detune/0<PB@0;vm0.detune/11<PB@0;vm1.detune/0<PB@1;vm1.detune/11<PB@1;"
         "vm2.detune/0<PB@2;vm2.detune/11<PB@2;vm3.detune/0<PB@3;vm3.detune/11<PB@3;"},
        {1, "SOURCE=CC2;DESTINATION=L01 AMP", "L0.amp/0<CC2@0;L0.amp/11<CC2@0;"},
        {3, "SOURCE=CC2;DESTINATION=L02 AMP", "L1.amp/0<CC2@1;L1.amp/11<CC2@1;"},
        {1, "SOURCE=CC2;DESTINATION=L05 AMP", ""},
        // Step tables and curves (two of each attached).
        {1, "SOURCE=STEP1;DESTINATION=Cutoff", "Cutoff/0<ACT1.0/1@0;"},
        {1, "SOURCE=STEP2;DESTINATION=Cutoff", ""},
        {1, "SOURCE=STEP;DESTINATION=Cutoff", ""},
        {1, "SOURCE=STEPX;DESTINATION=Cutoff", "Cutoff/0<ACT0.0/1@0;"},
        {1, "SOURCE=EG1;DESTINATION=Pulse", "Pulse/0<ACT16.0/12@0;Pulse/11<ACT16.11/12@0;"},
        {1, "SOURCE=EG-1;DESTINATION=Pulse", ""},
        {1, "SOURCE=STEP0;DESTINATION=Pulse\nSOURCE=STEP0;DESTINATION=Cutoff",
         "Cutoff/0<ACT0.0/12@0;Pulse/0<ACT0.0/12@0;Pulse/11<ACT0.11/12@0;"},
        {1, "SOURCE=STEP0;DESTINATION=Cutoff\nSOURCE=STEP0;DESTINATION=Pulse",
         "Cutoff/0<ACT0.0/1@0;Pulse/0<ACT0.0/1@0;Pulse/11<ACT0.0/1@0;"},
        // Action parameters: a step sequencer's speed in every zone; an envelope's is no
        // destination.
        {1, "SOURCE=CC9;DESTINATION=Step0 Speed",
         "act0z0.speed/0<CC9@0;act0z0.speed/11<CC9@0;act0z1.speed/0<CC9@1;act0z1.speed/11<CC9@1;"
         "act0z2.speed/0<CC9@2;act0z2.speed/11<CC9@2;act0z3.speed/0<CC9@3;act0z3.speed/11<CC9@3;"},
        {1, "SOURCE=CC9;DESTINATION=EG0 Speed", ""},
    };
    return cases;
}

TEST(SynthMatrix, TextsBindTheExpectedRoutes)
{
    for (const MatrixCase& c : matrixCases()) {
        // A new synth for each case, so no route or instance of one text can show up in the next.
        MatrixSynth synth;
        Tables tables;
        tables.attach(synth, 2, 2);
        // The mode has to be set before the text, because the parts are chosen while the routes
        // are bound.
        synth.setMode(c.mode);
        synth.setModMatrixText(c.text, 7);
        EXPECT_EQ(synth.describe(), c.routes) << "mode " << c.mode << ": " << c.text;
    }
}

// Counts the action instances that a synth holds.
size_t instanceCount(MatrixSynth& synth)
{
    size_t count = 0;
    for (uint64_t b = 0; b < kPartCount; ++b)
        for (size_t n = 0; n < kModActionCount; ++n) count += synth.modAction(b, n) != nullptr;
    return count;
}

// Prepared away from the block, then installed: the same routes, hooks, instances, queued voices
// and text as the text bound at once, over whatever was bound before.
TEST(SynthMatrix, APreparedTextBindsWhatTheTextBinds)
{
    for (const MatrixCase& c : matrixCases()) {
        // Each synth has its own queue, so the entry counts can be compared. The queues are
        // declared first and thus outlive the synths that use them.
        tolvar::QuantumManager directQueue, preparedQueue;
        MatrixSynth direct(&directQueue), prepared(&preparedQueue);
        Tables tables;
        for (MatrixSynth* synth : {&direct, &prepared}) {
            tables.attach(*synth, 2, 2);
            synth->setMode(c.mode);
            // These are the slots that the table cases play. Only enabled actions are queued, so
            // without this the comparison of queue entries would say nothing about them.
            for (size_t n : {0, 1, 16}) synth->setModActionParameter(n, kAutomEnabled, 1.0f);
            // Leaves routes and, where the mode binds parameters, an instance in slot 1, so the
            // install has something old to remove.
            synth->setModMatrixText("SOURCE=STEP1;DESTINATION=Cutoff\nSOURCE=CC5;DESTINATION=Pulse",
                                    2);
            // Drops the hook calls of the first text, leaving those of the case itself to be
            // compared.
            synth->bound.clear();
        }
        // The number depends on the mode: one instance in mode 1, two in mode 3 for parts 0 and 2,
        // one in mode 5 where both map to part 0, and none in mode 0.
        const size_t before = instanceCount(prepared);
        direct.setModMatrixText(c.text, 7);

        PreparedMatrix ready;
        SynthController::prepareModMatrix(c.text, 7, ready);
        // The survey runs while the first text is still bound, as it would when a playing synth
        // changes its matrix.
        prepared.surveyModMatrix(ready);
        EXPECT_TRUE(prepared.bound.empty()) << "the survey reports no binding";
        SynthController::makeModActions(ready);
        // True says that the reserved room and the instances made beforehand were enough for each
        // route.
        EXPECT_TRUE(prepared.installModMatrix(ready)) << c.text;

        const std::string where = "mode " + std::to_string(c.mode) + ": " + c.text;
        EXPECT_EQ(prepared.describe(), c.routes) << where;
        EXPECT_EQ(prepared.bound, direct.bound) << where;
        EXPECT_EQ(instanceCount(prepared), instanceCount(direct)) << where;
        // Shows that the old voices left the queue and the new ones entered it, in the same number
        // as with the direct text.
        EXPECT_EQ(preparedQueue.entryCount(), directQueue.entryCount()) << where;
        EXPECT_EQ(prepared.modMatrixText(), direct.modMatrixText()) << where;
        EXPECT_EQ(prepared.modMatrixTag(), direct.modMatrixTag()) << where;
        EXPECT_EQ(ready.retired.size(), before) << where << ": the old instances are handed back";
    }
}

// Whatever the survey did not foresee makes the install answer false; the text then binds as
// usual.
TEST(SynthMatrix, AnInstallThatMeetsAChangedSynthSaysSo)
{
    struct Case {
        const char* what;
        const char* text;
        // Runs after the instances are made and before the install, the gap in which a synth can
        // change unnoticed by the survey.
        void (*change)(MatrixSynth&, Tables&);
        const char* routes;
    };
    // Each case misses something different. In mode 3 the step table needs an instance for part 2
    // that was never listed, and the controller needs a second route on Cutoff where room for one
    // was reserved. In the last case the instance was made for the former table block and no
    // longer matches.
    const Case cases[] = {
        {"more parts take the route", "SOURCE=STEP0;DESTINATION=Cutoff",
         [](MatrixSynth& s, Tables&) { s.setMode(3); }, "Cutoff/0<ACT0.0/1@0;Cutoff/0<ACT0.0/1@2;"},
        {"more parts take the route", "SOURCE=CC1;DESTINATION=Cutoff",
         [](MatrixSynth& s, Tables&) { s.setMode(3); }, "Cutoff/0<CC1@0;Cutoff/0<CC1@2;"},
        {"another step table", "SOURCE=STEP0;DESTINATION=Cutoff",
         [](MatrixSynth& s, Tables& t) {
             // The new block comes from the same storage, so the former one stays allocated while
             // the prepared instance still refers to it.
             s.stepTables()[0].block = t.make(ActionTables::kStepTableBytes);
             ActionTables::resetStepTable(s.stepTables()[0].block);
         },
         "Cutoff/0<ACT0.0/1@0;"},
    };
    for (const Case& c : cases) {
        MatrixSynth synth;
        Tables tables;
        tables.attach(synth, 2, 2);
        PreparedMatrix ready;
        SynthController::prepareModMatrix(c.text, 0, ready);
        synth.surveyModMatrix(ready);
        SynthController::makeModActions(ready);
        c.change(synth, tables);
        EXPECT_FALSE(synth.installModMatrix(ready)) << c.what << ": " << c.text;
        // The fallback a caller needs after a refused install: the direct path starts with a full
        // reset, so the partial result leaves nothing behind.
        synth.setModMatrixText(c.text, 0);
        EXPECT_EQ(synth.describe(), c.routes) << c.what << ": " << c.text;
    }
}

TEST(SynthMatrix, AnInstallListsTheDestinationsItDidNotFind)
{
    MatrixSynth synth;
    PreparedMatrix ready;
    SynthController::prepareModMatrix(
        "SOURCE=CC1;DESTINATION=Nowhere\nSOURCE=CC1;DESTINATION=Cutoff\n"
        "SOURCE=CC2;DESTINATION=Elsewhere",
        0, ready);
    synth.surveyModMatrix(ready);
    SynthController::makeModActions(ready);
    // An unknown destination does not make the install incomplete; the answer concerns room and
    // instances only.
    EXPECT_TRUE(synth.installModMatrix(ready));
    // The entries are positions in the list of routes, so the first and third line are named and
    // the Cutoff line between them is not.
    EXPECT_EQ(ready.unknown, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(synth.describe(), "Cutoff/0<CC1@0;");
}

TEST(SynthMatrix, SpecialParametersAndBindingHooks)
{
    MatrixSynth synth;
    synth.setModMatrixText(
        "SOURCE=CC1;DESTINATION=Special\nSOURCE=CC1;DESTINATION=Cutoff\n"
        "SOURCE=CC1;DESTINATION=L01 DETUNE\nSOURCE=CC1;DESTINATION=Step3 Delay",
        1);
    EXPECT_EQ(synth.specialRoutes, 1);
    // Special adds no entry because it leaves before the hook. "3:0:6" is the first layer, and
    // "1:3:11" is step slot 3, reported once for each of the four parts. The last number is the
    // kind given by the first action in the list.
    EXPECT_EQ(synth.bound,
              (std::vector<std::string>{"0:0:0", "3:0:6", "1:3:11", "1:3:11", "1:3:11", "1:3:11"}));
    EXPECT_EQ(synth.modMatrixTag(), 1);
    // The text is kept as it was given, not rebuilt from the routes.
    EXPECT_EQ(synth.modMatrixText().substr(0, 14), "SOURCE=CC1;DES");
}

TEST(SynthMatrix, ANewTextReplacesEverythingAndAnEmptyOneClearsIt)
{
    tolvar::QuantumManager queue;
    queue.setFrameRate(1000.0);
    MatrixSynth synth(&queue);
    Tables tables;
    tables.attach(synth, 1, 0);
    // Without this the instance would exist but put no voices into the queue.
    synth.setModActionParameter(0, kAutomEnabled, 1.0f);
    synth.setModMatrixText("SOURCE=STEP0;DESTINATION=Pulse\nSOURCE=CC1;DESTINATION=Cutoff", 3);
    ASSERT_NE(synth.modAction(0, 0), nullptr);
    // A control change for controller 1 with the highest value, which makes that source active.
    synth.processMidi(0xB0, 1, 127);
    EXPECT_TRUE(synth.sourceBlock(0).controller(1)->isActive());
    // The layer manager keeps an entry of its own from the set-up, whatever the matrix holds.
    const size_t layerTimer = 1;
    // Pulse is per voice, so the action has twelve voices and each has an entry: 1 + 12 = 13.
    EXPECT_EQ(queue.entryCount(), layerTimer + kMaxVoices);

    synth.setModMatrixText("SOURCE=CC2;DESTINATION=Cutoff", 4);
    EXPECT_EQ(synth.describe(), "Cutoff/0<CC2@0;");
    // The new text has no step route, so the reset frees the instance and no later route makes
    // another.
    EXPECT_EQ(synth.modAction(0, 0), nullptr);
    EXPECT_EQ(queue.entryCount(), layerTimer);
    // The reset deactivates sources as well, so a controller moved under the old text starts over.
    EXPECT_FALSE(synth.sourceBlock(0).controller(1)->isActive());

    synth.setModMatrixText(nullptr, 5);
    EXPECT_EQ(synth.describe(), "");
    EXPECT_EQ(synth.modMatrixText(), "");
    EXPECT_EQ(synth.modMatrixTag(), 4);  // a missing text keeps the previous tag
}

TEST(SynthMatrix, TablesWithoutRoutesAreReset)
{
    MatrixSynth synth;
    Tables tables;
    tables.attach(synth, 2, 2);
    EngineSharedBlock* step0 = synth.stepTables()[0].block;
    EngineSharedBlock* step1 = synth.stepTables()[1].block;
    EngineSharedBlock* curve0 = synth.curveTables()[0].block;
    EngineSharedBlock* curve1 = synth.curveTables()[1].block;
    // Values unlike those of a reset table, so that a reset can be seen: entry 5 goes from 42 back
    // to 0 and the range from -64..63 to 0..127.
    for (EngineSharedBlock* b : {step0, step1}) {
        ActionTables::setStepValue(b, 5, 42);
        ActionTables::setStepRange(b, -64, 63);
    }
    for (EngineSharedBlock* b : {curve0, curve1}) {
        // Two points differ from the five of the default curve, which tells a rewritten curve from
        // an untouched one.
        ActionTables::setCurvePointCount(b, 2);
        b->flags = ActionTables::kFlagAskDefault;
    }
    curve1->flags = 0;  // a curve that does not ask for the default is left alone
    // Step 0 is used; step 1's route names no destination, so it is reset too.
    synth.setModMatrixText("SOURCE=STEP0;DESTINATION=Cutoff\nSOURCE=STEP1;DESTINATION=Nowhere", 0);
    // The step table in use keeps its contents, the range included.
    EXPECT_EQ(ActionTables::stepValue(step0, 5), 42);
    EXPECT_EQ(ActionTables::stepMinimum(step0), -64);
    EXPECT_EQ(ActionTables::stepValue(step1, 5), 0);
    EXPECT_EQ(ActionTables::stepMinimum(step1), 0);
    EXPECT_EQ(ActionTables::stepMaximum(step1), 127);
    EXPECT_EQ(ActionTables::curvePointCount(curve0), 5u);
    // No route reads this curve either; its cleared flag alone protects it.
    EXPECT_EQ(ActionTables::curvePointCount(curve1), 2u);
}

TEST(SynthMatrix, RoutesCarryValuesFromMidiToTheDestination)
{
    struct Sink : ParameterActionListener {
        // Lies outside the parameter's range, so a value that never arrives cannot pass for a
        // result.
        float cutoff = -1;
        void onActionValue(uint64_t, uint16_t kind, bool, float value) override
        {
            // The kind is the registry index, and 0 is Cutoff. Values of other parameters are
            // ignored.
            if (kind == 0) cutoff = value;
        }
    } sink;
    MatrixSynth synth;
    synth.registry()[0].m_default = 64;
    // A second set-up, since the constructor's one had no listener. The actions are bound anew and
    // from then on report to the sink.
    synth.init(&sink);
    synth.setModMatrixText("SOURCE=CC1;DESTINATION=Cutoff;AMOUNT=0,25", 0);
    synth.processMidi(0xB0, 1, 127);
    // The default plus a quarter of the controller value, 64 + 31.75 = 95.75, which stays inside
    // 0..127. The amount is written with a decimal comma and read as 0.25.
    EXPECT_FLOAT_EQ(sink.cutoff, 64.0f + 127.0f * 0.25f);
}

}  // namespace
}  // namespace VXS
