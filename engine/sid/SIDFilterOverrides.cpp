#include "engine/sid/SIDFilterOverrides.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct ModelKey {
    const char* key;
    float SIDFilterModel::*field;
};

constexpr ModelKey kModelKeys[] = {
    {"reshapegainin", &SIDFilterModel::reshapeGainIn},
    {"reshapebpfoffset", &SIDFilterModel::reshapeBpfOffset},
    {"reshapelpfoffset", &SIDFilterModel::reshapeLpfOffset},
    {"reshapegainout", &SIDFilterModel::reshapeGainOut},
    {"reshapebpfoffsetmod", &SIDFilterModel::reshapeBpfOffsetMod},
    {"reshapelpfoffsetmod", &SIDFilterModel::reshapeLpfOffsetMod},
    {"innerbpstg0in", &SIDFilterModel::innerBpStg0In},
    {"innerbphpfin", &SIDFilterModel::innerBpHpfIn},
    {"innerbpbiasin", &SIDFilterModel::innerBpBiasIn},
    {"innerbpinclip", &SIDFilterModel::innerBpInClip},
    {"innerbpmxgain", &SIDFilterModel::innerBpMxGain},
    {"innerbpmxbias", &SIDFilterModel::innerBpMxBias},
    {"innerbpagrinit", &SIDFilterModel::innerBpAgrInit},
    {"innerbpagrminv", &SIDFilterModel::innerBpAgrMinv},
    {"innerbpagrvldg", &SIDFilterModel::innerBpAgrVldg},
    {"innerbpagrgaib", &SIDFilterModel::innerBpAgrGaib},
    {"bleedoffsetbpf", &SIDFilterModel::bleedOffsetBpf},
    {"bleedoffsethpf", &SIDFilterModel::bleedOffsetHpf},
    {"bpfdrivescale", &SIDFilterModel::bpfDriveScale},
    {"lpfdrivescale", &SIDFilterModel::lpfDriveScale},
    {"resonancedrop", &SIDFilterModel::resonanceDrop},
    {"curveclip", &SIDFilterModel::curveClip},
    {"adjustinputgain", &SIDFilterModel::adjustInputGain},
    {"adjustinputbias", &SIDFilterModel::adjustInputBias},
    {"adjustoutputlpfbias", &SIDFilterModel::adjustOutputLpfBias},
    {"adjustoutputgain", &SIDFilterModel::adjustOutputGain},
};

struct PointKey {
    const char* key;
    float SIDResonancePoint::*field;
};

constexpr PointKey kPointKeys[] = {
    {"cutoffoverride", &SIDResonancePoint::cutoff},
    {"baseinvqoverride", &SIDResonancePoint::baseInverseQ},
    {"bleedbpfoverride", &SIDResonancePoint::bleedBpf},
    {"bleedhpfoverride", &SIDResonancePoint::bleedHpf},
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        fields.push_back(trim(line.substr(start, comma - start)));
        if (comma == std::string_view::npos)
            return fields;
        start = comma + 1;
    }
}

bool parseIndex(std::string_view s, int& out) {
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

bool parseValue(std::string_view s, float& out) {
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    double v = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return false;
    out = float(v);
    return true;
}

void applyLine(std::string_view line, bool is8580, SIDChipProfile& profile, SIDFilterModel& model) {
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 3)
        return;
    std::string key(fields[0]);
    for (char& c : key)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    float value = 0.0f;
    if (!parseValue(fields.back(), value))
        return;
    int index = -1;
    const bool indexValid = parseIndex(fields[1], index) && index >= 0 && index <= 15;

    if (key == "inverseqoverride") {
        if (indexValid)
            (is8580 ? profile.inverseQ : model.inverseQ)[index] = value;
        return;
    }
    for (const PointKey& k : kPointKeys) {
        if (key != k.key)
            continue;
        if (!indexValid)
            return;
        if (is8580) {
            if (k.field == &SIDResonancePoint::cutoff || k.field == &SIDResonancePoint::baseInverseQ)
                profile.resonancePoints[index].*k.field = value;
        } else {
            model.resonancePoints[index].*k.field = value;
        }
        return;
    }
    if (is8580)
        return;
    if (key == "filterinddcscale") {
        model.hasFilterInDcScale = 1;
        model.filterInDcScale = value;
        return;
    }
    for (const ModelKey& k : kModelKeys) {
        if (key == k.key) {
            model.*k.field = value;
            return;
        }
    }
}

}  // namespace

void applyFilterOverrideText(std::string_view text, bool is8580, SIDChipProfile& profile,
                             SIDFilterModel& model) {
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        applyLine(text.substr(0, eol), is8580, profile, model);
        if (eol == std::string_view::npos)
            break;
        text.remove_prefix(eol + 1);
    }
}

bool applyFilterOverrideFile(const tvgstring& path, bool is8580, SIDChipProfile& profile,
                             SIDFilterModel& model) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return false;
    applyFilterOverrideText(text, is8580, profile, model);
    return true;
}
