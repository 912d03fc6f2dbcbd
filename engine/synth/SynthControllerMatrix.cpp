// The modulation-matrix side of the synth controller: set-up of the
// destinations, the text, route binding, the reset and the re-arming of the
// modulation actions.
#include <algorithm>
#include <array>
#include <cstring>

#include "common/Log.h"
#include "engine/synth/ActionTables.h"
#include "engine/synth/ModulationMatrix.h"
#include "engine/synth/SynthController.h"

namespace VXS {
namespace {

// A text shorter than the prefix gives false, since substr clips the length. The comparison is
// exact, upper and lower case included.
bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// The decimal number after a table source's prefix: 0 when no digits follow,
// -1 when it is negative or too large to name a table.
int64_t tableNumber(std::string_view rest)
{
    // A minus sign before a digit gives -1, so "EG-1" names no table. Any other sign is skipped:
    // "+2" reads as 2 and "-X" as 0.
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
        if (rest[0] == '-' && rest.size() > 1 && rest[1] >= '0' && rest[1] <= '9') return -1;
        rest.remove_prefix(1);
    }
    int64_t n = 0;
    // Reading stops at the first character that is no digit, so "1A" gives 1 and "X" gives 0: the
    // source STEPX therefore means step table 0.
    for (size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        n = n * 10 + (rest[i] - '0');
        // Tested after each digit, so a long run of digits cannot overflow n. 65535 still passes,
        // 65536 gives -1.
        if (n > 0xFFFF) return -1;
    }
    return n;
}

// An action that was never bound to a parameter has no descriptor and counts as part-wide.
bool isPerVoice(const ParameterAction& action)
{
    return action.descriptor() && (action.descriptor()->m_flags & ParameterInfo::kFlagPerVoice);
}

}  // namespace

int SynthController::initLayers(ParameterActionListener* parameterListener,
                                LayerListener* layerListener, AutomSlotListener* automListener,
                                int32_t mode)
{
    m_initFlags = mode;
    // Routes go before their lists, because the sources hold the addresses of the actions about to
    // be destroyed.
    ParameterAction::clearRoutesOfLists(m_parameterDestinations);
    m_parameterDestinations.clear();
    // Sized once: sources keep the actions' addresses in their listener lists.
    m_parameterDestinations.resize(m_registry.size());
    for (size_t i = 0; i < m_registry.size(); ++i) {
        const ParameterInfo& info = m_registry[i];
        // A parameter with id -1 keeps an empty list, which is how bindParameterRoute later
        // recognises that it takes no routes.
        if (info.m_index == -1) continue;
        std::vector<ParameterAction>& list = m_parameterDestinations[i];
        list.resize((info.m_flags & ParameterInfo::kFlagPerVoice) ? kMaxVoices : 1);
        for (size_t v = 0; v < list.size(); ++v)
            list[v].bind(v, static_cast<uint16_t>(i), &info, parameterListener);
    }
    for (size_t n = 0; n < kModActionCount; ++n)
        ModAction::registerParameters(m_automSlots[n], n, automListener);
    m_automListener = automListener;
    m_layerManager.setup(layerListener, mode);
    rebuildChannelMap(false);
    // Removing the layer manager's timer first keeps it at one queue entry when this set-up runs
    // again on the same synth.
    if (m_timerQueue) {
        m_timerQueue->removeTimer(&m_layerManager);
        m_timerQueue->schedule(&m_layerManager, kLayerManagerCookie);
    }
    return 1;
}

// Shared by the direct path, which logs while it binds, and by logUnknownDestinations, which logs
// after an install has ended.
static void logUnknownDestination(const ModulationRoute& route)
{
    tolvar::logLine(tolvar::LogLevel::Warning, "Modulation matrix: destination \"",
                    route.destination, "\" not found");
}

// Binds a text at once, making and freeing action instances on the way. A null or empty text
// removes the current routes and leaves the previous tag in place.
void SynthController::setModMatrixText(const char* text, int32_t tag)
{
    m_modMatrixText.clear();
    // The hook gets the pointer as it was passed, null included, and runs before the new text is
    // stored.
    onModMatrixText(text);
    if (text && *text) {
        m_modMatrixText = text;
        m_modMatrixTag = tag;
    }
    parseText();
    // Must follow the binding, which marks the tables in use; run earlier it would reset tables
    // that the new text is about to read.
    resetUnusedTables();
}

// The reset comes before the test for an empty text, so that an empty text clears what was bound.
void SynthController::parseText()
{
    resetModulation();
    if (m_modMatrixText.empty()) return;
    ModulationMatrix::forEachRoute(m_modMatrixText, [this](const ModulationRoute& route) {
        if (!bindModulationRoute(route)) logUnknownDestination(route);
    });
    // Waits for the last route, since the action instances to be scheduled come into being while
    // the routes are bound.
    rearmActions();
}

// Answers 1 when the name belongs to a parameter or starts with STEP, even if no route was made,
// so no "not found" warning follows. 0 lets bindModulationRoute try the voice and layer names.
uint8_t SynthController::bindParameterRoute(const ModulationRoute& route)
{
    const tvgstring& name = route.destination;
    uint16_t index = kNoParameter;
    if (const ParameterInfo* info = findParameter(name.size(), name.c_str(), index)) {
        if (info->m_modulationModes & ParameterInfo::kModSpecial) return bindSpecialRoute(route);
        if (index >= m_parameterDestinations.size() || m_parameterDestinations[index].empty())
            return 1;  // a parameter without an id takes no routes
        std::vector<ParameterAction>& list = m_parameterDestinations[index];
        // Reported before the source is looked up, so a route whose source turns out to be unknown
        // reaches the hook as well.
        routeBound(0, 0, index, &list);
        switch (m_channelMode) {
            case kChannelModeOmni:
            case kChannelModeOmni2:
                bindStepSource(0, list, route);
                break;
            case kChannelModeParts:
            case kChannelModeParts0:
            case kChannelModeMpe: {
                auto mask = static_cast<uint16_t>(info->m_layerMask);
                // Parameters with this flag narrow their parts by the route's zones: 0xF with a
                // route for zone 2 leaves part 2 alone. Without the flag the route's zones have no
                // effect.
                if (info->m_flags & ParameterInfo::kFlagLayerMaskAnd) mask &= route.triggerZoneMask;
                for (uint64_t b = 0; b < kPartCount; ++b) {
                    if (!(mask & (1u << b))) continue;
                    // In MPE mode the bit is a layer number and the map gives its part. Two layers
                    // may share a part, which then gets the same binding twice; a negative entry
                    // is passed over.
                    const int64_t block = m_channelMode == kChannelModeMpe
                                              ? m_mpeLayerPart[b]
                                              : static_cast<int64_t>(b);
                    if (block >= 0 && block < static_cast<int64_t>(kPartCount))
                        bindStepSource(static_cast<uint64_t>(block), list, route);
                }
                break;
            }
            default:
                break;
        }
        return 1;
    }
    // From here on the name counts as known, whether or not a slot has a destination of that name.
    if (!startsWith(name, "STEP")) return 0;
    // The channel mode plays no role here: each slot is asked in each part, so a name found in
    // slot 3 for four parts calls the hook four times.
    for (size_t n = 0; n < kModActionCount; ++n)
        for (uint64_t b = 0; b < kPartCount; ++b) {
            std::vector<ParameterAction>* list = m_automSlots[n].findDestination(b, name);
            if (!list || list->empty()) continue;
            routeBound(1, n, (*list)[0].kind(), list);
            bindStepSource(b, *list, route);
        }
    return 1;
}

// Tries parameters and step settings first, then voice names, then layer names, so a registry
// parameter wins over a later group with the same name. 0 means that no group knew the
// destination, and the caller reports it.
uint8_t SynthController::bindModulationRoute(const ModulationRoute& route)
{
    if (bindParameterRoute(route)) return 1;
    const tvgstring& name = route.destination;
    // Names with this prefix count as known even when no manager resolves them. Outside the omni
    // modes each part's manager binds the route to the sources of its own part.
    if (startsWith(name, "VOICE")) {
        const size_t managers =
            m_channelMode == kChannelModeOmni || m_channelMode == kChannelModeOmni2 ? 1
                                                                                    : kPartCount;
        for (size_t m = 0; m < managers; ++m) {
            VoiceManager& vm = m_voiceManagers[m];
            std::vector<ParameterAction>* list = vm.resolveVoiceDestination(name);
            if (list && !list->empty()) bindStepSource(vm.partIndex(), *list, route);
        }
        return 1;
    }
    int64_t layer = -1;
    std::vector<ParameterAction>* list = m_layerManager.resolveDestination(name, layer);
    if (!list || list->empty() || layer < 0) return 0;
    routeBound(3, static_cast<uint64_t>(layer), (*list)[0].kind(), list);
    // Stays -1 in a channel mode that the switch does not list: the route has then been reported
    // and counts as known, but binds nothing.
    int64_t block = -1;
    switch (m_channelMode) {
        case kChannelModeOmni:
        case kChannelModeOmni2:
            block = 0;
            break;
        case kChannelModeParts:
        case kChannelModeParts0:
            block = layer;
            break;
        case kChannelModeMpe:
            // The map has one entry per part, so a layer beyond that range must not index it.
            block = layer < static_cast<int64_t>(kPartCount)
                        ? m_mpeLayerPart[static_cast<size_t>(layer)]
                        : -1;
            break;
        default:
            break;
    }
    if (block >= 0 && block < static_cast<int64_t>(kPartCount))
        bindStepSource(static_cast<uint64_t>(block), *list, route);
    return 1;
}

// Binds one route for one part. Names that resolve to a source of the part or of MPE are bound
// directly; otherwise STEPn and EGn are read as tables, played by an action instance shared by the
// routes of that part and slot. An unknown source binds nothing and is not reported.
void SynthController::bindStepSource(uint64_t b, std::vector<ParameterAction>& destinations,
                                     const ModulationRoute& route)
{
    if (b >= kPartCount || destinations.empty()) return;
    // One route per voice for per-voice destinations; the source arrays hold
    // twelve, so a longer list binds its first twelve.
    const size_t n = destinations.size() > 1 && isPerVoice(destinations[0])
                         ? std::min(destinations.size(), kMaxVoices)
                         : 1;
    const bool perVoice = n > 1;
    std::array<Modulator*, kMaxVoices> sources{};
    std::array<Modulator*, kMaxVoices> controls{};
    ModSourceBlock& block = sourceBlock(b);
    // The arrays start out null, and MPE is asked only when the part's own block does not know the
    // name.
    if (!ModulationMatrix::resolveSource(block, route.source, sources.data(), n, perVoice))
        ModulationMatrix::resolveMpeSource(m_mpe, b, route.source, sources.data(), n);
    // A control that neither lookup finds stays null, and the route is then bound without one.
    if (!route.control.empty() &&
        !ModulationMatrix::resolveSource(block, route.control, controls.data(), n, perVoice))
        ModulationMatrix::resolveMpeSource(m_mpe, b, route.control, controls.data(), n);

    BoundRoute bound;
    bound.offset = route.offset;
    bound.amount = route.amount;
    bound.min = route.min;
    bound.max = route.max;
    bound.sourceFunc = static_cast<uint32_t>(route.sourceFunc);
    bound.controlFunc = static_cast<uint32_t>(route.controlFunc);
    bound.part = b;

    // The first entry decides for the whole list. Later voices without a source are skipped one by
    // one.
    if (sources[0]) {
        for (size_t i = 0; i < n; ++i) {
            if (!sources[i]) continue;
            bound.source = sources[i];
            bound.control = controls[i];
            bound.scaleToRange = 0;
            addBoundRoute(destinations[i], bound, route.math);
        }
        return;
    }

    // A step table or an envelope curve.
    const std::string_view source = route.source;
    int64_t number = -1;
    size_t slot = 0;
    std::vector<SharedTableRef>* tables = nullptr;
    // The length test turns away a bare "STEP", which would otherwise read as table 0.
    if (source.size() > 4 && startsWith(source, "STEP")) {
        number = tableNumber(source.substr(4));
        slot = static_cast<size_t>(number);
        tables = &m_stepTables;
    } else if (source.size() > 2 && startsWith(source, "EG")) {
        number = tableNumber(source.substr(2));
        // Curve slots follow the step slots: with fifteen step slots, EG1 uses slot 1 + 15 = 16.
        slot = static_cast<size_t>(number) + kStepActionCount;
        tables = &m_curveTables;
    }
    // The sign is tested before the number is cast and compared, so the slot computed from -1 is
    // never used.
    if (!tables || number < 0 || static_cast<size_t>(number) >= tables->size() ||
        slot >= kModActionCount)
        return;
    SharedTableRef& table = (*tables)[static_cast<size_t>(number)];
    const ParameterInfo* first = destinations[0].descriptor();
    // A minimum below zero, such as -2048, gives a bipolar action. Only the route that creates the
    // instance has a say in this.
    const bool bipolar = first && first->m_minimum < 0.0f;
    // The survey only counts what an install will need and returns before the table is marked or
    // an instance is touched.
    if (m_bindMode == BindMode::Survey) {
        // Every instance is made anew: the first route to use one decides its shape.
        auto& instances = m_prepared->instances;
        auto listed = std::find_if(instances.begin(), instances.end(),
                                   [&](const auto& i) { return i.part == b && i.slot == slot; });
        if (listed == instances.end()) {
            instances.push_back({b, slot, n, table.block, bipolar, {}, nullptr});
            listed = instances.end() - 1;
        }
        // With STEP0 bound first to a part-wide and then to a twelve-voice destination, the
        // instance has one voice, and that voice is counted 1 + 12 = 13 listeners.
        for (size_t i = 0; i < n; ++i) {
            // Destinations beyond the instance's voices read its first (ModAction::voice).
            ++listed->listeners[i < listed->voices ? i : 0];
            noteRoom(m_prepared->routeRoom, &destinations[i]);
            if (controls[i]) noteRoom(m_prepared->listenerRoom, controls[i]);
        }
        return;
    }
    table.inUse = true;
    std::unique_ptr<ModAction>& instance = actionSlot(b, slot);
    // Later routes to the same part and slot reuse the instance, whatever their own voice count or
    // range.
    if (!instance) {
        if (m_bindMode == BindMode::Install) {
            // The instance the survey listed, made beforehand, if its shape still holds.
            for (PreparedMatrix::Instance& made : m_prepared->instances)
                if (made.action && made.part == b && made.slot == slot && made.voices == n &&
                    made.table == table.block && made.bipolar == bipolar) {
                    instance = std::move(made.action);
                    break;
                }
            // The install makes no instance itself: it drops the route and lets installModMatrix
            // answer false.
            if (!instance) {
                m_prepared->complete = false;
                return;
            }
        } else {
            instance = std::make_unique<ModAction>(n, table.block, bipolar, slot);
        }
        AutomSlot& settings = m_automSlots[slot];
        instance->bind(static_cast<int64_t>(b), &settings, &settings.zone(b), m_syncProvider, this);
    }
    ModAction& action = *instance;
    if (action.voiceCount() == 0) return;
    for (size_t i = 0; i < n; ++i) {
        // When the instance has more voices than the route needs, a part-wide destination reads
        // voice 0.
        ModActionVoice& voice = action.voice(i);
        const ParameterInfo* info = destinations[i].descriptor();
        const bool stepBinding = info && (info->m_flags & ParameterInfo::kFlagStepBinding);
        bound.source = static_cast<Modulator*>(&voice);
        bound.control = controls[i];
        bound.scaleToRange =
            stepBinding && voice.getKind() == kModRaw && route.math != kMathAccum ? 1 : 0;
        addBoundRoute(destinations[i], bound, route.math);
    }
}

// The survey walks the same binding code as the install, so without this test the hook would hear
// of each route twice.
void SynthController::routeBound(int32_t kind, uint64_t index, int64_t extra,
                                 std::vector<ParameterAction>* destinations)
{
    if (m_bindMode != BindMode::Survey) onRouteBound(kind, index, extra, destinations);
}

void SynthController::addBoundRoute(ParameterAction& destination, const BoundRoute& route,
                                    uint8_t math)
{
    switch (m_bindMode) {
        case BindMode::Survey:
            // One route takes a place in the destination and a listener place in its source and,
            // if present, in its control.
            noteRoom(m_prepared->routeRoom, &destination);
            noteRoom(m_prepared->listenerRoom, route.source);
            if (route.control) noteRoom(m_prepared->listenerRoom, route.control);
            return;
        case BindMode::Install:
            // Tested before anything is changed, so a route without reserved room leaves the
            // destination as it was.
            if (!destination.hasRoomFor(route)) {
                m_prepared->complete = false;
                return;
            }
            break;
        case BindMode::Bind:
            break;
    }
    // The math mode is set on the destination, not on the route, so a later route can change how
    // earlier ones combine.
    destination.setMathMode(math);
    destination.addRoute(route);
}

template <class T>
void SynthController::noteRoom(std::vector<std::pair<T*, size_t>>& room, T* item)
{
    // Repeated pointers raise the count of their entry, so each item is reserved once with its
    // full total.
    for (auto& [listed, count] : room)
        if (listed == item) {
            ++count;
            return;
        }
    room.emplace_back(item, 1);
}

// First of four steps: prepareModMatrix, surveyModMatrix, makeModActions, installModMatrix. This
// one and makeModActions work on the prepared set alone; the other two need the synth.
void SynthController::prepareModMatrix(const char* text, int32_t tag, PreparedMatrix& prepared)
{
    prepared = PreparedMatrix{};
    if (text) prepared.text = text;
    prepared.tag = tag;
    if (prepared.text.empty()) return;
    ModulationMatrix::forEachRoute(
        prepared.text, [&](const ModulationRoute& route) { prepared.routes.push_back(route); });
}

void SynthController::surveyModMatrix(PreparedMatrix& prepared)
{
    prepared.instances.clear();
    prepared.routeRoom.clear();
    prepared.listenerRoom.clear();
    // The mode and the pointer are set for the length of the walk and put back afterwards, since a
    // direct text relies on Bind.
    m_bindMode = BindMode::Survey;
    m_prepared = &prepared;
    for (const ModulationRoute& route : prepared.routes) bindModulationRoute(route);
    m_bindMode = BindMode::Bind;
    m_prepared = nullptr;
    // The lists still hold the routes the install takes away: room to spare.
    for (auto& [action, count] : prepared.routeRoom) action->reserveRoutes(count);
    // Voices of table actions are not in this list, as they do not exist yet; makeModActions
    // reserves their listeners.
    for (auto& [source, count] : prepared.listenerRoom) source->reserveListeners(count);
    // One place for each part and slot, the largest number of instances a synth can hold.
    prepared.retired.reserve(kPartCount * kModActionCount);
    prepared.unknown.reserve(prepared.routes.size());
}

void SynthController::makeModActions(PreparedMatrix& prepared)
{
    for (PreparedMatrix::Instance& made : prepared.instances) {
        made.action = std::make_unique<ModAction>(made.voices, made.table, made.bipolar, made.slot);
        for (size_t v = 0; v < made.action->voiceCount() && v < kMaxVoices; ++v)
            made.action->voice(v).reserveListeners(made.listeners[v]);
    }
}

// False means that some routes were left out because the synth no longer matches the survey;
// binding the text again with setModMatrixText completes it. Afterwards the prepared set holds the
// old text and the retired instances.
bool SynthController::installModMatrix(PreparedMatrix& prepared)
{
    prepared.complete = true;
    prepared.unknown.clear();
    // The old text goes to the caller, to be freed there.
    m_modMatrixText.swap(prepared.text);
    if (!m_modMatrixText.empty()) m_modMatrixTag = prepared.tag;
    onModMatrixText(m_modMatrixText.c_str());
    // Set before the reset, which looks at the mode to decide whether old instances are handed
    // over or freed.
    m_bindMode = BindMode::Install;
    m_prepared = &prepared;
    resetModulation();
    if (!m_modMatrixText.empty()) {
        // Unknown destinations are kept as route indices and logged later. The capacity test keeps
        // push_back from allocating.
        for (size_t i = 0; i < prepared.routes.size(); ++i)
            if (!bindModulationRoute(prepared.routes[i]) &&
                prepared.unknown.size() < prepared.unknown.capacity())
                prepared.unknown.push_back(i);
        rearmActions();
    }
    m_bindMode = BindMode::Bind;
    m_prepared = nullptr;
    resetUnusedTables();
    return prepared.complete;
}

void SynthController::logUnknownDestinations(const PreparedMatrix& prepared)
{
    for (size_t i : prepared.unknown) logUnknownDestination(prepared.routes[i]);
}

void SynthController::resetModulation()
{
    // The holders of routes let go first, because their routes can point at action voices that are
    // destroyed further down.
    m_layerManager.resetModulation();
    for (VoiceManager& vm : m_voiceManagers) vm.resetVoiceActions();
    ParameterAction::clearRoutesOfLists(m_parameterDestinations);
    for (uint64_t b = 0; b < kPartCount; ++b) sourceBlock(b).deactivateAll();
    for (AutomSlot& slot : m_automSlots) slot.clearRoutes();
    for (SharedTableRef& t : m_stepTables) t.inUse = false;
    for (SharedTableRef& t : m_curveTables) t.inUse = false;
    // Has to come before the instances go, as the queue refers to their voices.
    unscheduleAllActions();
    for (uint64_t b = 0; b < kPartCount; ++b)
        for (size_t n = 0; n < kModActionCount; ++n) {
            std::unique_ptr<ModAction>& instance = actionSlot(b, n);
            // A block hands its instances to be freed elsewhere (room was made for all).
            if (m_bindMode == BindMode::Install && instance &&
                m_prepared->retired.size() < m_prepared->retired.capacity())
                m_prepared->retired.push_back(std::move(instance));
            // Already empty if the instance was handed over; otherwise it is freed here.
            instance.reset();
        }
    m_mpe.deactivateAll();
}

void SynthController::unscheduleAllActions()
{
    if (!m_timerQueue) return;
    for (uint64_t b = 0; b < kPartCount; ++b)
        for (size_t n = 0; n < kModActionCount; ++n)
            if (ModAction* action = modAction(b, n)) action->unscheduleVoices(*m_timerQueue);
}

void SynthController::rearmActions()
{
    for (uint64_t b = 0; b < kPartCount; ++b)
        forEachEnabledAction(b, [&](size_t, ModAction& action) {
            // Enabled actions become active without a timer queue too; only the scheduling depends
            // on it.
            action.setActionActive(true);
            if (m_timerQueue) action.scheduleVoices(*m_timerQueue);
        });
}

// Relies on the in-use marks of the last binding. Unused step tables are always reset, unused
// curves only when their flag asks for the default.
void SynthController::resetUnusedTables()
{
    for (SharedTableRef& t : m_stepTables)
        if (!t.inUse && t.block) ActionTables::resetStepTable(t.block);
    for (SharedTableRef& t : m_curveTables)
        if (!t.inUse && t.block && (t.block->flags & ActionTables::kFlagAskDefault))
            ActionTables::writeDefaultCurve(t.block);
}

}  // namespace VXS
