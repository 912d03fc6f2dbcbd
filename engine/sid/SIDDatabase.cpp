#include "engine/sid/SIDDatabase.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/sid/SIDFilterOverrides.h"
#include "engine/support/IFFTree.h"

namespace {

using tolvar::IFFTree;
using tolvar::IFFTreeNode;

constexpr size_t kTextLimit = 128;
constexpr int kFirstDescribedModel = 18;
constexpr const char* kInfoIds[] = {"Name", "Type", "Mark", "Date", "Fmrk", "Ctry", "Bcde", "Bmrk"};
constexpr float kGlblDefaults[16] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1};
constexpr float kFinaDefaults[5] = {-1.058383f, 2.5084f, 2.5084f, 0.94483757f, 1.0f};

// Constants of the mixer-DC synthesis for 6581-type chips, by name.
struct DcConstants {
    const char* name;
    float base, lpOffset, bpOffset, hpOffset, gain, lpGain, offGain;
};
constexpr DcConstants kDc6581[] = {
    {"R3 0486 BH025113", 0.16000001f, -0.32f, 0.12f, 0.22f, 1.4f, 1.9f, 0.9f},
    {"R2 1484 DH015118", 0.2f, -0.3f, 0.20000002f, 1.15f, 0.95f, 1.5f, 1.0f},
    {"R2 1683 AH145738", 0.120000005f, -0.04f, 0.04f, 0.04f, 0.95f, 1.5f, 0.95f},
    {"R2 2084 GH162109", 0.16000001f, -0.32f, 0.019999996f, 0.32f, 0.9f, 1.5f, 0.9f},
    {"R2 2482 AM215708", 0.120000005f, -0.34f, -0.060000002f, 0.24000001f, 1.0f, 1.0f, 1.0f},
    {"R2 2484 AH224109", 0.14f, -0.030000001f, 0.13f, 0.43f, 1.05f, 1.45f, 1.0f},
    {"R2 2484 GH215553", 0.28f, 0.04f, 0.16000001f, 0.96000004f, 1.12f, 1.6f, 1.02f},
    {"R3 2485 AH224867", 0.16000001f, -0.12f, 0.019999996f, 0.32f, 1.0f, 1.5f, 1.0f},
    {"R4AR 2786 HH211114", 0.16000001f, -0.22f, -0.030000005f, 0.07f, 0.9f, 1.8f, 1.0f},
    {"R2 2884 GH262564", 0.060000002f, -0.07f, 0.07f, 0.47f, 0.9f, 1.35f, 1.0f},
    {"R2 2884 GH271566", 0.080000006f, -0.36f, 0.26000002f, 0.85999995f, 1.05f, 1.4f, 1.0f},
    {"R3 2885 AH265878", 0.080000006f, -0.56f, -0.040000003f, -0.34f, 0.95f, 2.0f, 1.0f},
    {"R4AR 3086 BH282134", 0.0f, 0.3f, 0.3f, 0.3f, 1.1f, 0.8f, 1.0f},
    {"R2 5082 AH492720", 0.0f, -0.4f, 0.2f, 0.5f, 0.9f, 0.85f, 1.0f},
    {"R2 5084 AH432555", 0.0f, 0.2f, 0.0f, 0.7f, 0.9f, 1.6f, 1.0f},
    {"R2 5182 AH513703", 0.120000005f, -0.24000001f, -0.16f, 0.74f, 1.0f, 1.5f, 1.0f},
    {"R2 5183 AH493106", 0.2f, -0.59999996f, 0.20000002f, 1.4f, 0.85f, 1.75f, 1.0f},
};

struct TunedGains {
    const char* name;
    float lp, bp, hp;
};
constexpr TunedGains kTunedGains[] = {
    {"6581R4 AR 3086 S BH282134", 0.6538979f, 0.6064063f, 0.4f},
    {"6581CBM 2485 AH224867", 0.6f, 0.57187665f, 0.4553024f},
    {"6581 5082 AH492720", 0.6f, 0.45f, 0.4f},
    {"6581 1884 TH136580", 0.7f, 0.5f, 0.4f},
    {"6581 CBM UNK18 3085 AM205705", 0.6f, 0.45f, 0.3795125f},
    {"6581R4AR 0487 14 HH022133", 0.73435515f, 0.66768914f, 0.4144418f},
    {"6581 CBM 2885 AH265878", 0.5f, 0.38673615f, 0.30323696f},
    {"6581 CBM 4683 AH414590", 0.6546965f, 0.5506917f, 0.3683016f},
    {"6581 2084 AH121109", 0.65004545f, 0.5f, 0.43074903f},
    {"6581R4 1986 S HH171118", 0.65f, 0.6f, 0.37f},
    {"6581R4 3387 14 HH312132", 0.6f, 0.6f, 0.4f},
    {"6581 CBM UNK02 3085 BH025118", 0.8f, 0.65f, 0.4f},
    {"6581 0683 AH045706", 0.6f, 0.49067652f, 0.32206392f},
    {"6581 2382 AM214720", 0.9f, 0.5487277f, 0.4f},
    {"6581R1 0182 517459", 0.6125f, 0.525f, 0.425f},
    {"6581R3 0486 S BH025113", 0.5f, 0.7665747f, 0.36537182f},
    {"6581 1484 DH015118", 0.59820074f, 0.611301f, 0.42616662f},
    {"6581 1683 AH145738", 0.6f, 0.81765836f, 0.45f},
    {"6581 2084 GH162109", 0.45f, 0.35f, 0.35f},
    {"6581 2482 AM215708", 0.8f, 0.55f, 0.55f},
    {"6581 2484 AH224109", 0.45f, 0.35f, 0.3f},
    {"6581 2484 GH215553", 0.45f, 0.45f, 0.3f},
    {"6581R4AR 2786 S HH211114", 0.6f, 0.5f, 0.4f},
    {"6581 2884 GH262564", 0.5f, 0.45f, 0.3628063f},
    {"6581 2884 GH271566", 0.5f, 0.5f, 0.35f},
    {"6581 5084 AH432555", 0.4685037f, 0.40487313f, 0.2543555f},
    {"6581 5182 AH513703", 0.55f, 0.6f, 0.35f},
    {"6581 5183 AH493106", 0.60097533f, 0.53642726f, 0.4142699f},
};

bool allFinite(const float* values, size_t n) {
    return std::all_of(values, values + n, [](float v) { return std::isfinite(v); });
}

template <class T>
T clampTo(float v) {
    if (!(v == v)) return 0;
    return T(std::clamp(double(v), double(std::numeric_limits<T>::min()),
                        double(std::numeric_limits<T>::max())));
}

}  // namespace

// Reads one file's chip groups. A chunk that is there but cannot be read, or holds a number
// that is not finite, marks the whole file as corrupt: then nothing of it is used.
class SIDDatabase::Loader {
public:
    Loader(SIDDatabase& db, const tvgstring& path) : m_db(db), m_path(path), m_tree(path) {}

    void run() {
        if (!m_tree.parse(IFFTree::kStream) || m_tree.root->children.empty()) return;
        m_fileSize = m_tree.root->size;
        const IFFTreeNode* top = m_tree.root->children[0];
        const size_t n = top->children.size();
        if (n == 0) return;
        m_db.filterModels.resize(n);
        m_db.profiles.resize(n);
        for (size_t i = 0; i < n && !m_corrupt; ++i) loadGroup(top->children[i], i, n);
        if (m_corrupt) {
            m_db.filterModels.clear();
            m_db.profiles.clear();
            m_db.modelNames.clear();
        }
    }

private:
    // Bytes copied (at most limit); 0 when absent. Marks the file corrupt when the chunk runs
    // past the file or cannot be read.
    size_t read(const IFFTreeNode* group, const char* id, void* destination, size_t limit,
                bool* present = nullptr) {
        const IFFTreeNode* chunk = IFFTreeNode::findChild(group, id);
        if (present != nullptr) *present = chunk != nullptr;
        if (chunk == nullptr) return 0;
        const uint64_t start = chunk->offset + m_tree.idWidth + m_tree.sizeWidth;
        if (chunk->offset > m_fileSize || start > m_fileSize || chunk->size > m_fileSize - start) {
            m_corrupt = true;
            return 0;
        }
        const size_t n = size_t(std::min<uint64_t>(chunk->size, limit));
        if (n == 0) return 0;
        const uint8_t* data = m_tree.getData(start, n);
        if (data == nullptr) {
            m_corrupt = true;
            return 0;
        }
        std::memcpy(destination, data, n);
        m_tree.releaseData(data);
        return n;
    }

    size_t readFloats(const IFFTreeNode* group, const char* id, float* out, size_t count,
                      bool* present = nullptr) {
        const size_t n = read(group, id, out, count * sizeof(float), present);
        if (!allFinite(out, count)) m_corrupt = true;
        return n;
    }

    tvgstring readText(const IFFTreeNode* group, const char* id) {
        char buffer[kTextLimit + 1] = {};
        read(group, id, buffer, kTextLimit);
        return tvgstring(buffer, strnlen(buffer, kTextLimit));
    }

    void loadGroup(const IFFTreeNode* group, size_t i, size_t n) {
        SIDChipProfile& p = m_db.profiles[i];
        SIDFilterModel& m = m_db.filterModels[i];

        // A group without texts still takes its place in the list, so that entry i is always
        // profile i; it is loaded like any other.
        const IFFTreeNode* info = IFFTreeNode::findChild(group, "LIST(Info)");
        for (const char* id : kInfoIds)
            p.info[id] = info != nullptr ? readText(info, id) : tvgstring();
        if (i < size_t(kFirstDescribedModel))
            m_db.modelNames += "{deprecated}|";
        else {
            m_db.modelNames += p.info["Mark"] + " " + p.info["Date"] + " (" + p.info["Bcde"] + ")";
            if (i != n - 1) m_db.modelNames += "|";
        }

        uint8_t conf[8] = {0, 0, 0, 0, 4, 0, 0, 0};
        read(group, "Conf", conf, sizeof conf);
        p.is8580 = conf[0];
        p.pulseSawOn8580 = conf[1];
        p.keepWaveDcOffset = conf[2];
        p.reserved = conf[3];
        std::memcpy(&p.waveformKind, conf + 4, 4);
        // Only kinds 0 to 4 have combined-waveform sets; anything else plays the default kind.
        if (p.waveformKind < 0 || p.waveformKind > 4) p.waveformKind = 4;
        const bool is8580 = p.is8580 != 0;

        float volt[8] = {};
        readFloats(group, "Volt", volt, 8);

        bool hasDdcm = false;
        readFloats(group, "Ddcm", p.dcTable.data(), p.dcTable.size(), &hasDdcm);
        if (hasDdcm) p.hasDcTable = 1;

        loadVoices(group, p, volt);
        loadCombined(group, p);

        const IFFTreeNode* filter = IFFTreeNode::findChild(group, "LIST(Fltr)");
        if (!is8580) {
            readResonance(filter, m.inverseQ.data(), m.resonancePoints.data());
            bool hasAug2 = false;
            readFloats(filter, "Aug2", m.aug2Table.data(), m.aug2Table.size(), &hasAug2);
            if (hasAug2) {
                readFloats(filter, "Cdac", m.cutoffDac.data(), m.cutoffDac.size());
                readExtr(filter, m);
            }
        } else
            readResonance(filter, p.inverseQ.data(), p.resonancePoints.data());

        float g[16];
        std::copy(std::begin(kGlblDefaults), std::end(kGlblDefaults), g);
        readFloats(filter, "Glbl", g, 16);
        setOutputStage(filter, p, m, g, hasDdcm);
        if (!hasDdcm) {
            synthesiseDcTable(p, m, volt, g);
            p.hasDcTable = 1;
        }
        applyOverrides(p, m, hasDdcm);

        readFloats(group, "Fdcb", &p.fdcbBias, 1);
        readFloats(group, "Fvob", &p.fvobBias, 1);
        readFloats(group, "Volu", p.volumeGains.data(), p.volumeGains.size());
        readFloats(group, "Mixg", p.mixerLoadGains.data(), p.mixerLoadGains.size());
        readFloats(group, "Resg", p.resonanceOutputGains.data(), p.resonanceOutputGains.size());
        applyFixes(p, m);
    }

    void loadVoices(const IFFTreeNode* group, SIDChipProfile& p, const float* volt) {
        static const char* const oscIds[3] = {"Osc1", "Osc2", "Osc3"};
        static const char* const envIds[3] = {"Env1", "Env2", "Env3"};
        static const int dcVolt[3] = {6, 5, 3};
        p.voices.assign(3, SIDVoiceTables{});
        std::vector<float> osc(4096);
        std::array<float, 256> env{};
        for (int v = 0; v < 3; ++v) {
            std::fill(osc.begin(), osc.end(), 0.0f);
            env.fill(0.0f);
            readFloats(group, oscIds[v], osc.data(), osc.size());
            readFloats(group, envIds[v], env.data(), env.size());
            const float dc = p.keepWaveDcOffset != 0 ? 0.0f : volt[dcVolt[v]];
            buildVoiceTables(p.voices[size_t(v)], osc.data(), env.data(), dc);
        }
    }

    void loadCombined(const IFFTreeNode* group, SIDChipProfile& p) {
        const IFFTreeNode* chunk = IFFTreeNode::findChild(group, "Comb");
        if (chunk == nullptr) return;
        constexpr size_t kEntries = SIDChipProfile::kCombinedWaveEntries;
        std::vector<uint8_t> bytes(2 * kEntries);
        const size_t n = read(group, "Comb", bytes.data(), bytes.size());
        p.combinedWaves.assign(kEntries, 0);
        if (chunk->size == 2 * kEntries && n == 2 * kEntries)
            std::memcpy(p.combinedWaves.data(), bytes.data(), 2 * kEntries);
        else if (chunk->size == kEntries && n == kEntries)
            for (size_t j = 0; j < kEntries; ++j) p.combinedWaves[j] = int16_t(bytes[j] << 4);
        // Levels index the 4096-entry wave DAC: a table with any level outside it is refused and
        // the chip plays the built-in set of its kind.
        if (std::any_of(p.combinedWaves.begin(), p.combinedWaves.end(),
                        [](int16_t v) { return v < 0 || v > 4095; }))
            p.combinedWaves.clear();
    }

    void readResonance(const IFFTreeNode* filter, float* inverseQ, SIDResonancePoint* points) {
        readFloats(filter, "Reso", inverseQ, 16);
        readFloats(filter, "Line", reinterpret_cast<float*>(points), 16 * 4);
    }

    void readExtr(const IFFTreeNode* filter, SIDFilterModel& m) {
        bool present = false;
        float e[32] = {};
        const size_t n = readFloats(filter, "Extr", e, 32, &present);
        if (!present) return;
        float* first[10] = {&m.reshapeGainIn,  &m.reshapeBpfOffset, &m.reshapeLpfOffset,
                            &m.reshapeGainOut, &m.bleedOffsetBpf,   &m.bleedOffsetHpf,
                            &m.bpfDriveScale,  &m.lpfDriveScale,    &m.resonanceDrop,
                            &m.curveClip};
        float* rest[12] = {&m.reshapeBpfOffsetMod, &m.reshapeLpfOffsetMod, &m.innerBpStg0In,
                           &m.innerBpHpfIn,        &m.innerBpBiasIn,       &m.innerBpInClip,
                           &m.innerBpMxGain,       &m.innerBpMxBias,       &m.innerBpAgrInit,
                           &m.innerBpAgrMinv,      &m.innerBpAgrVldg,      &m.innerBpAgrGaib};
        for (int k = 0; k < 10; ++k) *first[k] = e[k];
        if (n >= 88)
            for (int k = 0; k < 12; ++k) *rest[k] = e[10 + k];
        if (n >= 100) {
            m.bleedResonanceGain = std::clamp(e[22], 0.0f, 4.0f);
            m.bleedResonancePoint = std::clamp(e[23], 0.0f, 15.0f);
            m.bleedResonanceWidth = std::clamp(e[24], 0.0f, 15.0f);
        }
    }

    void setOutputStage(const IFFTreeNode* filter, SIDChipProfile& p, SIDFilterModel& m,
                        const float* g, bool hasDdcm) {
        const bool is8580 = p.is8580 != 0;
        p.mixPivot = g[0];
        if (hasDdcm && is8580) {
            p.filterOutputGains = {1.0f, 1.0f, 1.0f};
            p.mixLevel = 1.0f;
            p.mixPolarity = 1.0f;
            p.filterInDcScale = 1.0f;
            return;
        }
        p.filterOutputGains = {g[13], g[14], g[15]};
        p.mixLevel = g[7];
        p.mixPolarity = is8580 ? 1.0f : -1.0f;
        if (is8580) {
            p.filterInDcScale = 1.0f;
        } else if (hasDdcm) {
            float fina[5];
            std::copy(std::begin(kFinaDefaults), std::end(kFinaDefaults), fina);
            readFloats(filter, "Fina", fina, 5);
            m.adjustInputGain = fina[0];
            m.adjustInputBias = fina[1];
            m.adjustOutputLpfBias = fina[2];
            m.adjustOutputGain = fina[3];
            p.filterInDcScale = fina[4];
        } else {
            p.filterInDcScale = -1.0f;
            m.adjustInputGain = 1.0f;
            m.adjustInputBias = 0.0f;
            m.adjustOutputLpfBias = 0.0f;
            m.adjustOutputGain = 1.0f;
        }
    }

    void synthesiseDcTable(SIDChipProfile& p, const SIDFilterModel& m, const float* v,
                           const float* g) {
        const bool is8580 = p.is8580 != 0;
        const float a = v[6] - v[7], b = v[5] - v[7], c = v[3] - v[7];
        float bpBleed = 0.0f, hpBleed = 0.0f;
        if (!is8580) {
            bpBleed = -(m.bleedOffsetBpf + m.resonancePoints[0].bleedBpf);
            hpBleed = -(m.bleedOffsetHpf + m.resonancePoints[0].bleedHpf);
        }
        const tvgstring& name = p.info["Name"];
        DcConstants k{"", 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
        if (is8580) {
            if (name == "R5 2792 NM235N18") k.lpOffset = 0.1f;
        } else {
            const auto named = std::find_if(std::begin(kDc6581), std::end(kDc6581),
                                            [&](const DcConstants& d) { return name == d.name; });
            if (named != std::end(kDc6581))
                k = *named;
            else {
                k.lpOffset = g[11] - 0.987f + 7.7f * g[14] + 7.7f * g[15];
                k.bpOffset = -4.1f - 0.25f * g[10] - 0.5f * g[11] - 0.05f * g[12] + 0.5f * g[14];
                k.hpOffset =
                    -3.1f - 0.1f * g[10] - 0.1f * g[11] - 0.4f * g[12] - g[13] + g[14] + g[15];
            }
        }
        float* t = p.dcTable.data();
        for (int j = 0; j < 8; ++j) {
            float e = 0.0f;
            if (j & 1) e += a;
            if (j & 2) e += b;
            if (j & 4) e += c;
            t[128 + j] = t[136 + j] = e;
        }
        const float pivot = p.mixPivot;
        for (int idx = 0; idx < 128; ++idx) {
            const float e = t[128 + (idx >> 3)];
            float direct = g[0];
            if (!(idx & 8)) direct += g[7] * a + g[7] * g[4];
            if (!(idx & 16)) direct += g[8] * b + g[8] * g[5];
            if (!(idx & 32) && !(idx & 64)) direct += g[9] * c + g[9] * g[6];
            float filtered = 0.0f;
            if (idx & 1) filtered += (g[1] + g[10]) * g[13];
            if (idx & 2) filtered += (g[2] + g[11]) * g[14];
            if (idx & 4) filtered += (g[3] + g[12]) * g[15];
            float s = filtered + direct;
            if (idx & 1) s += g[13] * e;
            if (idx & 2) s += bpBleed * e * g[14];
            if (idx & 4) s += e * hpBleed * bpBleed * g[15];
            float o = k.base;
            if (idx & 1) o += k.lpOffset;
            if (idx & 2) o += k.bpOffset;
            if (idx & 4) o += k.hpOffset;
            s += o;
            s = (s - pivot) * k.gain;
            if (idx & 1) s *= k.lpGain;
            if (!(idx & 2)) s *= k.offGain;
            if (!(idx & 4)) s *= k.offGain;
            t[idx] = s + pivot;
        }
    }

    void applyOverrides(SIDChipProfile& p, SIDFilterModel& m, bool hasDdcm) {
        const tvgstring& name = p.info["Name"];
        // The name becomes part of a path beside the database: one that could lead elsewhere
        // names no override file.
        if (name.find_first_of(tvgstring("/\\\0", 3)) != tvgstring::npos) return;
        const tvgstring path = m_path + "." + name + (hasDdcm ? "" : ".old") + ".ov2.txt";
        const bool is8580 = p.is8580 != 0;
        if (!applyFilterOverrideFile(path, is8580, p, m)) return;
        if (!is8580 && m.hasFilterInDcScale != 0) p.filterInDcScale = m.filterInDcScale;
    }

    static void applyFixes(SIDChipProfile& p, SIDFilterModel& m) {
        const tvgstring& name = p.info["Name"];
        if (name == "6581 CBM UNK02 3085 BH025118") m.quirkFlag = 1;
        struct Quirk {
            const char* name;
            float a, b;
        };
        static const Quirk quirks[] = {{"6581 1484 DH015118", 0.05f, -0.15f},
                                       {"6581 2084 AH121109", 0.05f, -0.18f},
                                       {"6581 2484 AH224109", 0.03f, -0.08f},
                                       {"6581R4AR 0487 14 HH022133", 0.03f, -0.05f}};
        for (const Quirk& q : quirks)
            if (name == q.name) {
                m.quirkOffsetA = q.a;
                m.quirkOffsetB = q.b;
            }
        if (name == "6582A 2792 25 DIGIFIX3") p.clipLevel2 = 2.88f;
        if (name == "8580R5 4887 25 HH465216") {
            p.clipLevel1 = 7.46f;
            p.clipLevel2 = 2.7f;
        }
        if (name == "6582A 2792 25 NM235N18") {
            p.clipLevel1 = 7.35f;
            p.clipLevel2 = 2.98f;
        }
        p.legacyFilterOutputGains = p.filterOutputGains;
        p.tunedFilterOutputGains = p.filterOutputGains;
        for (const TunedGains& t : kTunedGains)
            if (name == t.name) {
                p.tunedFilterOutputGains = {t.lp, t.bp, t.hp};
                break;
            }
    }

    SIDDatabase& m_db;
    tvgstring m_path;
    IFFTree m_tree;
    uint64_t m_fileSize = 0;
    bool m_corrupt = false;
};

void buildVoiceTables(SIDVoiceTables& voice, const float* osc, const float* env, float dc) {
    for (size_t j = 0; j < voice.waveDac.size(); ++j)
        voice.waveDac[j] = clampTo<int16_t>(std::floor((osc[j] - dc) * 4095.0f + 0.5f));
    const float span = env[255] - env[0];
    // Without a span (the levels missing or flat) there is nothing to scale by: the envelope
    // takes the straight ramp of the built-in chip.
    if (!(span != 0.0f) || !std::isfinite(1.0f / span)) {
        for (size_t j = 0; j < voice.envelopeDac.size(); ++j)
            voice.envelopeDac[j] = int32_t(j * 256);
        return;
    }
    const float inverse = 1.0f / span;
    for (size_t j = 0; j < voice.envelopeDac.size(); ++j)
        voice.envelopeDac[j] =
            clampTo<int32_t>(std::floor((env[j] - env[0]) * inverse * 65280.0f + 0.5f));
}

SIDDatabase::SIDDatabase() = default;

SIDDatabase::SIDDatabase(const tvgstring& path) { Loader(*this, path).run(); }

SIDDatabase* SIDDatabase::create(const tvgstring& path) {
    tolvar::MutexLock lock(mutex());
    if (instance() == nullptr && !attempted()) {
        attempted() = true;
        instance() = new SIDDatabase(path);
    }
    return instance();
}

SIDDatabase* SIDDatabase::get() {
    tolvar::MutexLock lock(mutex());
    if (instance() == nullptr && !attempted()) {
        attempted() = true;
        instance() = new SIDDatabase();
    }
    return instance();
}

const SIDChipProfile& SIDDatabase::getProfile(uint64_t index) const {
    return index < profiles.size() ? profiles[index] : defaultChipProfile;
}

const SIDFilterModel& SIDDatabase::getFilterModel(uint64_t index) const {
    return index < filterModels.size() ? filterModels[index] : defaultFilterModel;
}
