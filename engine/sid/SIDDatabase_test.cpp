#include "engine/sid/SIDDatabase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "engine/sid/SIDDatabaseFile.h"
#include "engine/sid/SIDEmu.h"

namespace {

using namespace sidchipfile;
using tolvar::testing::ScratchFolder;

Bytes info(const std::string& name, const std::string& mark = "", const std::string& date = "",
           const std::string& bcde = "") {
    return list("Info",
                {text("Name", name), text("Mark", mark), text("Date", date), text("Bcde", bcde)});
}

Bytes conf(uint8_t is8580, uint8_t pulseSaw = 0, uint8_t keepDc = 0, int32_t kind = 4) {
    uint8_t c[8] = {is8580, pulseSaw, keepDc, 7};
    std::memcpy(c + 4, &kind, 4);
    return chunk("Conf", c, 8);
}

Bytes chip(std::vector<Bytes> children) { return list("Chip", children); }

tvgstring writeDatabase(const ScratchFolder& dir, const Bytes& bytes,
                        const char* name = "chips.iff") {
    return dir.write(name, std::string(bytes.begin(), bytes.end()));
}

std::vector<Bytes> plainChips(int n) {
    std::vector<Bytes> chips;
    for (int i = 0; i < n; ++i)
        chips.push_back(chip({info("chip" + std::to_string(i), "M" + std::to_string(i),
                                   "D" + std::to_string(i), "B" + std::to_string(i))}));
    return chips;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SIDDatabase, ModelListDescribesChipsFromTheNineteenthOn) {
    ScratchFolder dir;
    SIDDatabase twenty(writeDatabase(dir, database(plainChips(20))));
    EXPECT_EQ(twenty.profileCount(), 20u);
    EXPECT_EQ(twenty.filterModels.size(), 20u);
    EXPECT_EQ(twenty.modelNames, repeat("{deprecated}|", 18) + "M18 D18 (B18)|M19 D19 (B19)");
    EXPECT_EQ(twenty.getProfile(19).info.at("Name"), "chip19");
    EXPECT_EQ(twenty.getProfile(19).info.at("Bmrk"), "");
    EXPECT_EQ(twenty.getProfile(19).info.size(), 8u);
    EXPECT_EQ(&twenty.getProfile(20), &defaultChipProfile);
    EXPECT_EQ(&twenty.getFilterModel(20), &twenty.defaultFilterModel);

    SIDDatabase eighteen(writeDatabase(dir, database(plainChips(18)), "b.iff"));
    EXPECT_EQ(eighteen.modelNames, repeat("{deprecated}|", 18));
}

TEST(SIDDatabase, GroupsWithoutTextsKeepTheirPlaceInTheList) {
    ScratchFolder dir;
    std::vector<Bytes> chips = plainChips(21);
    chips[19] = chip({conf(1)});  // no "LIST(Info)"
    SIDDatabase db(writeDatabase(dir, database(chips)));
    ASSERT_EQ(db.profileCount(), 21u);
    EXPECT_EQ(db.modelNames, repeat("{deprecated}|", 18) + "M18 D18 (B18)|  ()|M20 D20 (B20)");
    EXPECT_EQ(db.getProfile(19).is8580, 1);
    EXPECT_EQ(db.getProfile(19).voices.size(), 3u);
}

TEST(SIDDatabase, TextsAreCutAt128Bytes) {
    ScratchFolder dir;
    const std::string longText(200, 'x');
    SIDDatabase db(writeDatabase(
        dir, database({chip({list("Info", {chunk("Name", longText.data(), longText.size())})})})));
    EXPECT_EQ(db.getProfile(0).info.at("Name"), std::string(128, 'x'));
}

TEST(SIDDatabase, VoiceTablesRoundAndScale) {
    ScratchFolder dir;
    std::vector<float> osc(4096), env(256);
    for (int j = 0; j < 4096; ++j)
        osc[size_t(j)] = 0.25f + float(j) / 8190.0f;  // half scale above a DC of 0.25
    for (int j = 0; j < 256; ++j) env[size_t(j)] = 1.0f + float(j) * float(j) / 65025.0f;
    std::vector<float> volt(8, 0.0f);
    volt[6] = 0.25f;  // voice 1's DC
    const Bytes voice1 =
        chip({info("a"), conf(0), floats("Volt", volt), floats("Osc1", osc), floats("Env1", env)});
    const Bytes keepDc = chip(
        {info("b"), conf(0, 0, 1), floats("Volt", volt), floats("Osc1", osc), floats("Env1", env)});
    SIDDatabase db(writeDatabase(dir, database({voice1, keepDc})));
    const SIDVoiceTables& v = db.getProfile(0).voices[0];
    for (int j : {0, 1, 2, 2047, 4095})
        EXPECT_EQ(v.waveDac[size_t(j)],
                  int16_t(std::floor((osc[size_t(j)] - 0.25f) * 4095.0f + 0.5f)))
            << j;
    EXPECT_EQ(v.waveDac[4095], 2048);
    EXPECT_EQ(v.envelopeDac[0], 0);
    EXPECT_EQ(v.envelopeDac[255], 65280);
    EXPECT_EQ(
        v.envelopeDac[128],
        int32_t(std::floor((env[128] - 1.0f) * (1.0f / (env[255] - 1.0f)) * 65280.0f + 0.5f)));
    EXPECT_EQ(db.getProfile(1).voices[0].waveDac[0], 1024);  // DC kept
    // Voices 2 and 3 have no levels: a flat envelope has no span to scale by, so it takes the
    // plain ramp instead of dividing by zero.
    const SIDVoiceTables& silent = db.getProfile(0).voices[1];
    EXPECT_EQ(silent.waveDac[100], 0);
    EXPECT_EQ(silent.envelopeDac[255], 65280);
    EXPECT_EQ(silent.envelopeDac[1], 256);
}

TEST(SIDDatabase, CombinedWavesScaleOrAreRefused) {
    ScratchFolder dir;
    std::vector<uint8_t> bytes(32768, 0);
    bytes[0] = 1;
    bytes[1] = 2;
    bytes[2] = 255;
    std::vector<int16_t> words(32768, 0);
    words[8192] = 4095;
    words[5] = 17;
    std::vector<int16_t> outside(words);
    outside[9000] = 4096;
    const std::vector<uint8_t> odd(40000, 9);
    SIDDatabase db(
        writeDatabase(dir, database({
                               chip({info("a"), chunk("Comb", bytes.data(), bytes.size())}),
                               chip({info("b"), chunk("Comb", odd.data(), odd.size())}),
                               chip({info("c"), chunk("Comb", words.data(), 65536)}),
                               chip({info("d"), chunk("Comb", outside.data(), 65536)}),
                               chip({info("e")}),
                           })));
    const auto& a = db.getProfile(0).combinedWaves;
    ASSERT_EQ(a.size(), 32768u);
    EXPECT_EQ(a[0], 16);
    EXPECT_EQ(a[1], 32);
    EXPECT_EQ(a[2], 4080);
    const auto& b = db.getProfile(1).combinedWaves;
    ASSERT_EQ(b.size(), 32768u);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](int16_t v) { return v == 0; }));
    EXPECT_EQ(db.getProfile(2).combinedWaves[8192], 4095);
    EXPECT_EQ(db.getProfile(2).combinedWaves[5], 17);
    EXPECT_TRUE(db.getProfile(3).combinedWaves.empty());  // a level past the wave DAC
    EXPECT_TRUE(db.getProfile(4).combinedWaves.empty());
}

TEST(SIDDatabase, ConfigurationAndUnknownWaveformKinds) {
    ScratchFolder dir;
    SIDDatabase db(writeDatabase(
        dir, database({chip({info("a"), conf(1, 1, 0, 2)}), chip({info("b"), conf(0, 0, 0, 9)}),
                       chip({info("c"), conf(0, 0, 0, -1)})})));
    EXPECT_EQ(db.getProfile(0).is8580, 1);
    EXPECT_EQ(db.getProfile(0).pulseSawOn8580, 1);
    EXPECT_EQ(db.getProfile(0).reserved, 7);
    EXPECT_EQ(db.getProfile(0).waveformKind, 2);
    EXPECT_EQ(db.getProfile(1).waveformKind, 4);
    EXPECT_EQ(db.getProfile(2).waveformKind, 4);
}

TEST(SIDDatabase, ShortDcTableFillsItsLeadingEntries) {
    ScratchFolder dir;
    const std::vector<float> ddcm(25, 3.5f);
    SIDDatabase db(
        writeDatabase(dir, database({chip({info("a"), conf(1), floats("Ddcm", ddcm)})})));
    const SIDChipProfile& p = db.getProfile(0);
    EXPECT_EQ(p.hasDcTable, 1);
    EXPECT_EQ(p.dcTable[24], 3.5f);
    EXPECT_EQ(p.dcTable[25], 0.0f);
    EXPECT_EQ(p.mixPolarity, 1.0f);
}

TEST(SIDDatabase, VolumeStepsComeFromTheRecordOrStayEqual) {
    ScratchFolder dir;
    std::vector<float> steps(16);
    for (int v = 0; v < 16; ++v) steps[size_t(v)] = float(v * v) / 225.0f;
    const std::vector<float> shortSteps = {0.5f, 0.25f};
    SIDDatabase db(
        writeDatabase(dir, database({chip({info("own"), conf(0), floats("Volu", steps)}),
                                     chip({info("short"), conf(0), floats("Volu", shortSteps)}),
                                     chip({info("none"), conf(1)})})));
    const auto equal = SIDChipProfile::equalVolumeSteps();
    for (int v = 0; v < 16; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(db.getProfile(0).volumeGains[size_t(v)], steps[size_t(v)]);
        EXPECT_EQ(db.getProfile(1).volumeGains[size_t(v)],
                  v < 2 ? shortSteps[size_t(v)] : equal[size_t(v)]);
        EXPECT_EQ(db.getProfile(2).volumeGains[size_t(v)], float(v) * 0.06666667f);
    }
}

TEST(SIDDatabase, MixerAndResonanceGainsComeFromTheRecordOrStayOne) {
    ScratchFolder dir;
    std::vector<float> mixer(16), resonance(16);
    for (int k = 0; k < 16; ++k) {
        mixer[size_t(k)] = 1.0f / float(k + 1);
        resonance[size_t(k)] = 0.5f + float(k) / 16.0f;
    }
    const std::vector<float> shortGains = {0.25f};
    SIDDatabase db(writeDatabase(
        dir,
        database({chip({info("own"), conf(0), floats("Mixg", mixer), floats("Resg", resonance)}),
                  chip({info("short"), conf(0), floats("Mixg", shortGains)}),
                  chip({info("none"), conf(1)})})));
    for (int k = 0; k < 16; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(db.getProfile(0).mixerLoadGains[size_t(k)], mixer[size_t(k)]);
        EXPECT_EQ(db.getProfile(0).resonanceOutputGains[size_t(k)], resonance[size_t(k)]);
        EXPECT_EQ(db.getProfile(1).mixerLoadGains[size_t(k)], k == 0 ? 0.25f : 1.0f);
        EXPECT_EQ(db.getProfile(1).resonanceOutputGains[size_t(k)], 1.0f);
        EXPECT_EQ(db.getProfile(2).mixerLoadGains[size_t(k)], 1.0f);
        EXPECT_EQ(db.getProfile(2).resonanceOutputGains[size_t(k)], 1.0f);
    }
}

TEST(SIDDatabase, DcTableIsSynthesisedFromVoltagesAndMixerValues) {
    ScratchFolder dir;
    std::vector<float> volt(8, 0.0f);
    volt[6] = 0.5f;    // a
    volt[5] = 0.25f;   // b
    volt[3] = 0.125f;  // c
    std::vector<float> glbl = {2, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1};
    SIDDatabase db(writeDatabase(dir, database({chip({info("a"), conf(1), floats("Volt", volt),
                                                      list("Fltr", {floats("Glbl", glbl)})})})));
    const SIDChipProfile& p = db.getProfile(0);
    EXPECT_EQ(p.hasDcTable, 1);
    EXPECT_EQ(p.mixPivot, 2.0f);
    EXPECT_FLOAT_EQ(p.dcTable[128 + 7], 0.875f);
    EXPECT_FLOAT_EQ(p.dcTable[136 + 3], 0.75f);
    EXPECT_FLOAT_EQ(p.dcTable[0], 2.875f);  // all voices direct
    EXPECT_FLOAT_EQ(p.dcTable[8 + 1],
                    2.0f + 0.375f + 1.0f * 0.5f + 0.0f);  // voice 1 routed, low-pass
    EXPECT_FLOAT_EQ(p.dcTable[64], 2.75f);                // voice 3 off
}

TEST(SIDDatabase, SixFiveEightyOneFilterChunksNeedTheTableBlock) {
    ScratchFolder dir;
    const std::vector<float> cdac(2048, 3.0f);
    const std::vector<float> extr(22, 0.5f);
    const std::vector<float> aug2(65536, 1.0f);
    const std::vector<float> reso(16, 0.25f);
    SIDDatabase db(writeDatabase(
        dir, database({
                 chip({info("a"), conf(0),
                       list("Fltr",
                            {floats("Cdac", cdac), floats("Extr", extr), floats("Reso", reso)})}),
                 chip({info("b"), conf(0),
                       list("Fltr",
                            {floats("Cdac", cdac), floats("Extr", extr), floats("Aug2", aug2)})}),
                 chip({info("c"), conf(0),
                       list("Fltr",
                            {floats("Aug2", aug2), floats("Extr", std::vector<float>(10, 0.5f))})}),
             })));
    const SIDFilterModel defaults;
    const SIDFilterModel& a = db.getFilterModel(0);
    EXPECT_EQ(a.cutoffDac[100], defaults.cutoffDac[100]);
    EXPECT_EQ(a.reshapeGainIn, 0.9f);
    EXPECT_EQ(a.inverseQ[3], 0.25f);
    const SIDFilterModel& b = db.getFilterModel(1);
    EXPECT_EQ(b.cutoffDac[100], 3.0f);
    EXPECT_EQ(b.curveClip, 0.5f);
    EXPECT_EQ(b.innerBpAgrGaib, 0.5f);
    EXPECT_EQ(b.aug2Table[70], 1.0f);
    const SIDFilterModel& c = db.getFilterModel(2);
    EXPECT_EQ(c.resonanceDrop, 0.5f);
    EXPECT_EQ(c.innerBpStg0In, 7.2f);  // a short "Extr" sets only its first ten values
    // Without "Ddcm" a 6581-type chip's output stage is inverted with neutral adjustments.
    EXPECT_EQ(db.getProfile(0).mixPolarity, -1.0f);
    EXPECT_EQ(db.getProfile(0).filterInDcScale, -1.0f);
    EXPECT_EQ(a.adjustInputGain, 1.0f);
    EXPECT_EQ(b.bleedResonanceWidth, 0.0f);  // 22 values: the bleed stays fixed
    EXPECT_EQ(c.bleedResonanceGain, 0.0f);
}

// Three more "Extr" values set the band-pass bleed's growth with the resonance; values out of
// range are held to it, so a damaged file cannot drive the loop away.
TEST(SIDDatabase, ExtraFilterValuesSetTheResonantBleed) {
    ScratchFolder dir;
    std::vector<float> extr(25, 0.5f);
    extr[22] = 1.0f;
    extr[23] = 6.0f;
    extr[24] = 3.0f;
    std::vector<float> wild = extr;
    wild[22] = 1e6f;
    wild[23] = -5.0f;
    wild[24] = 99.0f;
    const std::vector<float> aug2(65536, 1.0f);
    SIDDatabase db(writeDatabase(
        dir,
        database({
            chip({info("a"), conf(0), list("Fltr", {floats("Aug2", aug2), floats("Extr", extr)})}),
            chip({info("b"), conf(0), list("Fltr", {floats("Aug2", aug2), floats("Extr", wild)})}),
        })));
    const SIDFilterModel& a = db.getFilterModel(0);
    EXPECT_EQ(a.bleedResonanceGain, 1.0f);
    EXPECT_EQ(a.bleedResonancePoint, 6.0f);
    EXPECT_EQ(a.bleedResonanceWidth, 3.0f);
    const SIDFilterModel& b = db.getFilterModel(1);
    EXPECT_EQ(b.bleedResonanceGain, 4.0f);
    EXPECT_EQ(b.bleedResonancePoint, 0.0f);
    EXPECT_EQ(b.bleedResonanceWidth, 15.0f);
}

TEST(SIDDatabase, NamedChipsGetTheirFixes) {
    ScratchFolder dir;
    SIDDatabase db(writeDatabase(dir, database({chip({info("6581 2084 AH121109"), conf(0)}),
                                                chip({info("8580R5 4887 25 HH465216"), conf(1)}),
                                                chip({info("6581 2084 AH121109 "), conf(0)})})));
    const SIDFilterModel& m = db.getFilterModel(0);
    EXPECT_EQ(m.quirkOffsetA, 0.05f);
    EXPECT_EQ(m.quirkOffsetB, -0.18f);
    EXPECT_EQ(db.getProfile(0).tunedFilterOutputGains[0], 0.65004545f);
    EXPECT_EQ(db.getProfile(0).legacyFilterOutputGains[0], 1.0f);
    EXPECT_EQ(db.getProfile(1).clipLevel1, 7.46f);
    EXPECT_EQ(db.getProfile(1).clipLevel2, 2.7f);
    EXPECT_EQ(db.getFilterModel(2).quirkOffsetA, 0.0f);  // names match exactly only
    EXPECT_EQ(db.getProfile(2).tunedFilterOutputGains[0], 1.0f);
}

TEST(SIDDatabase, OverrideFilesSitBesideTheDatabaseAndCannotLeaveIt) {
    ScratchFolder dir;
    const Bytes ddcm = floats("Ddcm", std::vector<float>(144, 4.0f));
    const tvgstring path = dir.file("chips.iff");
    dir.write("chips.iff.A.old.ov2.txt", "CutoffOverride,3,5000\nfilterinddcscale,0,0.5\n");
    dir.write("chips.iff.B.ov2.txt", "cutoffoverride,2,1234\nreshapegainin,0,3\n");
    dir.write("chips.iff.B.old.ov2.txt", "cutoffoverride,2,999\n");
    std::filesystem::create_directories(dir.file("chips.iff.sub"));
    dir.write("chips.iff.sub/x.ov2.txt", "cutoffoverride,1,777\n");
    writeDatabase(dir,
                  database({chip({info("A"), conf(0)}), chip({info("B"), conf(1), ddcm}),
                            chip({info("sub/x"), conf(1), ddcm}), chip({info("none"), conf(0)})}));
    SIDDatabase db(path);
    EXPECT_EQ(db.getFilterModel(0).resonancePoints[3].cutoff, 5000.0f);
    EXPECT_EQ(db.getProfile(0).filterInDcScale, 0.5f);
    EXPECT_EQ(db.getProfile(1).resonancePoints[2].cutoff, 1234.0f);
    EXPECT_EQ(db.getFilterModel(1).reshapeGainIn, 0.9f);  // 8580-type chips take three keys only
    EXPECT_EQ(db.getProfile(2).resonancePoints[1].cutoff, 10000.0f);
    EXPECT_EQ(db.getFilterModel(3).resonancePoints[3].cutoff, 10000.0f);
}

TEST(SIDDatabase, CorruptFilesAreRefusedWhole) {
    ScratchFolder dir;
    const Bytes good =
        database({chip({info("a"), conf(1), floats("Osc1", std::vector<float>(4096, 0.1f))}),
                  chip({info("b"), conf(0)})});
    std::vector<float> bad(8, 0.0f);
    bad[2] = std::nanf("");
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"cut inside a payload", Bytes(good.begin(), good.end() - 40)},
        {"cut inside a header", Bytes(good.begin(), good.begin() + 100)},
        {"not a container", Bytes(200, 'x')},
        {"a number that is not one", database({chip({info("a"), floats("Volt", bad)})})},
        {"empty top group", database({})},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        SIDDatabase db(writeDatabase(dir, c.bytes));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(db.profileCount(), 0u) << c.name;
        EXPECT_TRUE(db.filterModels.empty()) << c.name;
        EXPECT_EQ(db.modelNames, "") << c.name;
    }
    SIDDatabase ok(writeDatabase(dir, good));
    EXPECT_EQ(ok.profileCount(), 2u);
}

TEST(SIDDatabase, FirstCreateWinsAndGetBeforeCreateStaysEmpty) {
    ScratchFolder dir;
    SIDDatabase::discardForTests();
    const tvgstring first = writeDatabase(dir, database(plainChips(2)), "one.iff");
    const tvgstring second = writeDatabase(dir, database(plainChips(5)), "two.iff");
    SIDDatabase* a = SIDDatabase::create(first);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->profileCount(), 2u);
    EXPECT_EQ(SIDDatabase::create(second), a);
    EXPECT_EQ(a->profileCount(), 2u);
    EXPECT_EQ(SIDDatabase::get(), a);

    SIDDatabase::discardForTests();
    SIDDatabase* empty = SIDDatabase::get();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->profileCount(), 0u);
    EXPECT_EQ(SIDDatabase::create(second), empty);
    EXPECT_EQ(empty->profileCount(), 0u);
    SIDDatabase::discardForTests();
}

// Mutated databases: loading must end with either nothing or complete records, and a chip
// playing each loaded record must stay finite.
TEST(SIDDatabase, FuzzedDatabasesNeverBreakTheReaderOrTheChip) {
    ScratchFolder dir;
    std::vector<float> ramp(4096);
    for (size_t j = 0; j < ramp.size(); ++j) ramp[j] = float(j) / 4095.0f;
    std::vector<uint8_t> comb(32768, 0x40);
    const Bytes seed = database({
        chip({info("6581 2084 AH121109", "m", "d", "b"), conf(0, 0, 0, 1), floats("Osc2", ramp),
              floats("Env2", std::vector<float>(ramp.begin(), ramp.begin() + 256)),
              chunk("Comb", comb.data(), comb.size()),
              list("Fltr", {floats("Aug2", std::vector<float>(65536, 1.0f)),
                            floats("Cdac", std::vector<float>(2048, 7.5f)),
                            floats("Extr", std::vector<float>(22, 0.3f)),
                            floats("Line", std::vector<float>(64, 0.4f))})}),
        chip({info("x"), conf(1), floats("Ddcm", std::vector<float>(144, 4.0f)),
              list("Fltr", {floats("Reso", std::vector<float>(16, 0.3f))})}),
    });
    std::mt19937 random(38);
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = seed;
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // Headers hold most of the structure: aim most edits at the first bytes of chunks.
            const size_t at = random() % 2 ? random() % 200 : random() % bytes.size();
            switch (random() % 3) {
                case 0:
                    bytes[at] = uint8_t(random());
                    break;
                case 1:
                    bytes[at] ^= uint8_t(1u << (random() % 8));
                    break;
                default:
                    bytes.resize(std::max<size_t>(at, 1));
                    break;
            }
        }
        testing::internal::CaptureStdout();
        SIDDatabase db(writeDatabase(dir, bytes));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(db.profiles.size(), db.filterModels.size());
        for (uint64_t i = 0; i < db.profileCount(); ++i) {
            const SIDChipProfile& p = db.getProfile(i);
            ASSERT_EQ(p.voices.size(), 3u);
            ASSERT_TRUE(p.combinedWaves.empty() || p.combinedWaves.size() == 32768u);
            ASSERT_GE(p.waveformKind, 0);
            ASSERT_LE(p.waveformKind, 4);
            if (round % 10 != 0) continue;
            SIDEmu emu;
            emu.init(512, nullptr, 1000);
            emu.applyProfile(p, &db.getFilterModel(i));
            for (uint16_t reg : {0, 7, 14}) emu.writeRegister(uint16_t(reg + 1), 0x20);
            for (uint16_t reg : {4, 11, 18}) emu.writeRegister(reg, 0x71);
            emu.writeRegister(23, 0xF7);
            emu.writeRegister(24, 0x1F);
            std::vector<int32_t> out(2000, 0);
            int32_t* outs[1] = {out.data()};
            emu.render(outs, out.size());
        }
    }
}

}  // namespace
