#pragma once

#include <cstdint>
#include <vector>

#include "common/ParameterInfo.h"
#include "engine/synth/Modulator.h"

namespace VXS {

using tolvar::ParameterInfo;

// How the routes of a parameter combine with its base value; the same bits as
// the modes a descriptor allows.
enum ModulationMath : uint8_t {
    kMathReplace = ParameterInfo::kModReplace,
    kMathOffset = ParameterInfo::kModOffset,
    kMathAccum = ParameterInfo::kModAccum,
    kMathScale = ParameterInfo::kModScale,
};

// Curves that shape a unit value; numbers above 9 act as kFuncLinear.
enum ModulationFunc : uint32_t {
    kFuncLinear = 0,
    kFuncLinearInv = 1,
    kFuncSquared = 2,
    kFuncSquaredInv = 3,
    kFuncCube = 4,
    kFuncCubeInv = 5,
    kFuncSqrt = 6,
    kFuncSqrtInv = 7,
    kFuncSwitch = 8,
    kFuncSwitchInv = 9,
};

float applyModulationFunc(uint32_t func, float y);

// A value shaped by a curve according to the modulator's kind (unipolar,
// bipolar or raw); any other kind gives 1.
float shapeByKind(const Modulator& modulator, uint32_t func);

// The owner of a parameter hears its combined value through this.
class ParameterActionListener {
public:
    virtual ~ParameterActionListener() = default;
    virtual void onActionActivated(uint64_t index, uint16_t kind, uint8_t active,
                                   uint8_t fromAction)
    {
        (void)index, (void)kind, (void)active, (void)fromAction;
    }
    virtual void onActionValue(uint64_t index, uint16_t kind, bool active, float value) = 0;
};

// One route as an action holds it.
struct BoundRoute {
    Modulator* source = nullptr;   // never none in a bound route
    Modulator* control = nullptr;  // optional scaling source
    float offset = 0.0f;
    float amount = 1.0f;
    float min = -9999.0f;  // bounds of a unipolar source value
    float max = 9999.0f;
    uint32_t sourceFunc = kFuncLinear;
    uint32_t controlFunc = kFuncLinear;
    uint64_t part = 0;         // the source block the route was bound for
    uint8_t scaleToRange = 0;  // raw source: map its range onto the destination maximum
};

// The destination end of modulation: a parameter's base value, the routes bound
// to it and how they combine. Every notification recombines and reports the
// clamped result to the listener at once.
//
// Sources hold the action's address in their listener lists, so an action must
// not move while it has routes: owners size their arrays before binding routes.
// Recombination allocates nothing; only addRoute and the listener registration do.
class ParameterAction : public ModListener {
public:
    ParameterAction() = default;
    ParameterAction(ParameterAction&&) = default;
    ParameterAction& operator=(ParameterAction&&) = default;
    ~ParameterAction() override = default;

    // Reports the descriptor's default, clamped, at once.
    void bind(uint64_t index, uint16_t kind, const ParameterInfo* descriptor,
              ParameterActionListener* listener);
    // The user, host or patch value: clamped, inverted for inverted parameters.
    void setBaseValue(float value);
    // Clamped, never inverted.
    void setRawBaseValue(float value);
    // Refuses (false) a mode that the descriptor does not allow.
    bool setMathMode(uint8_t mode);

    void addRoute(const BoundRoute& route);
    // Whether addRoute(route) would allocate nothing, here and in its sources' listener lists.
    bool hasRoomFor(const BoundRoute& route) const;
    // Room for this many more routes without allocating.
    void reserveRoutes(size_t more) { m_routes.reserve(m_routes.size() + more); }
    void removeRoute(Modulator* source);
    // Back to OFFSET with no routes, detached from every source and control.
    void clearRoutes();
    static void clearRoutesOfList(std::vector<ParameterAction>& actions);
    static void clearRoutesOfLists(std::vector<std::vector<ParameterAction>>& lists);

    void update(Modulator* source, bool reset) override;
    void onActivation(Modulator* source, uint8_t active, uint8_t fromAction) override;

    float controlValue(const BoundRoute& route) const;
    float routeOutput(const BoundRoute& route) const;
    float scaleTerm(const BoundRoute& route) const;
    float clamp(float value) const;

    float baseValue() const { return m_baseValue; }
    float accumulator() const { return m_accumulator; }
    uint64_t index() const { return m_index; }
    uint16_t kind() const { return m_kind; }
    uint8_t math() const { return m_math; }
    const ParameterInfo* descriptor() const { return m_descriptor; }
    ParameterActionListener* listener() const { return m_listener; }
    const std::vector<BoundRoute>& routes() const { return m_routes; }

private:
    void report(bool active, float value);
    // Adds the contribution of every route whose source is active, in route
    // order; answers whether any did.
    bool addContributions(float& sum) const;

    float m_baseValue = 0.0f;
    float m_accumulator = 0.0f;
    uint64_t m_index = 0;
    uint16_t m_kind = 0;
    uint8_t m_math = kMathOffset;
    const ParameterInfo* m_descriptor = nullptr;
    ParameterActionListener* m_listener = nullptr;
    std::vector<BoundRoute> m_routes;
};

}  // namespace VXS
