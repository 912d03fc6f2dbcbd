#include "engine/synth/ParameterAction.h"

#include <algorithm>
#include <cmath>

namespace VXS {
namespace {

float bipolarShape(float v, uint32_t func)
{
    const float u = v * 0.5f + 0.5f;
    return (applyModulationFunc(func, u) - 0.5f) * 2.0f;
}

float rawShape(const Modulator& m, float v, uint32_t func)
{
    return applyModulationFunc(func, (v - m.getMin()) / (m.getMax() - m.getMin()));
}

}  // namespace

float applyModulationFunc(uint32_t func, float y)
{
    switch (func) {
        case kFuncLinearInv:
            return 1.0f - y;
        case kFuncSquared:
            return y * y;
        case kFuncSquaredInv:
            return 1.0f - y * y;
        case kFuncCube:
            return y * y * y;
        case kFuncCubeInv:
            return 1.0f - y * y * y;
        case kFuncSqrt:
            return std::sqrt(y);
        case kFuncSqrtInv:
            return static_cast<float>(1.0 - std::sqrt(static_cast<double>(y)));
        case kFuncSwitch:
            return y < 0.5f ? 0.0f : 1.0f;
        case kFuncSwitchInv:
            return y < 0.5f ? 1.0f : 0.0f;
        default:
            return y;
    }
}

float shapeByKind(const Modulator& m, uint32_t func)
{
    const float v = m.getValue();
    switch (m.getKind()) {
        case kModUnipolar:
            return applyModulationFunc(func, v);
        case kModBipolar:
            return bipolarShape(v, func);
        case kModRaw:
            return rawShape(m, v, func);
        default:
            return 1.0f;
    }
}

void ParameterAction::bind(uint64_t index, uint16_t kind, const ParameterInfo* descriptor,
                           ParameterActionListener* listener)
{
    m_index = index;
    m_kind = kind;
    m_descriptor = descriptor;
    m_listener = listener;
    m_baseValue = descriptor ? clamp(descriptor->m_default) : 0.0f;
    update(nullptr, false);
}

void ParameterAction::setBaseValue(float value)
{
    if (!m_descriptor) return;
    const float clamped = clamp(value);
    m_baseValue = (m_descriptor->m_flags & ParameterInfo::kFlagInverted)
                      ? m_descriptor->m_maximum - clamped
                      : clamped;
    update(nullptr, true);
}

void ParameterAction::setRawBaseValue(float value)
{
    if (!m_descriptor) return;
    m_baseValue = clamp(value);
    update(nullptr, false);
}

bool ParameterAction::setMathMode(uint8_t mode)
{
    if (!m_descriptor || (mode & m_descriptor->m_modulationModes) == 0) return false;
    m_math = mode;
    update(nullptr, false);
    return true;
}

void ParameterAction::addRoute(const BoundRoute& route)
{
    if (!route.source) return;
    route.source->addListener(this);
    if (route.control) route.control->addListener(this);
    auto same = std::find_if(m_routes.begin(), m_routes.end(),
                             [&](const BoundRoute& r) { return r.source == route.source; });
    if (same != m_routes.end())
        *same = route;
    else
        m_routes.push_back(route);
    update(nullptr, false);
}

bool ParameterAction::hasRoomFor(const BoundRoute& route) const
{
    if (!route.source) return true;
    if (!route.source->hasRoomFor(this)) return false;
    if (route.control && !route.control->hasRoomFor(this)) return false;
    if (m_routes.size() < m_routes.capacity()) return true;
    return std::any_of(m_routes.begin(), m_routes.end(),
                       [&](const BoundRoute& r) { return r.source == route.source; });
}

void ParameterAction::removeRoute(Modulator* source)
{
    auto it = std::find_if(m_routes.begin(), m_routes.end(),
                           [&](const BoundRoute& r) { return r.source == source; });
    if (it != m_routes.end()) m_routes.erase(it);
    if (source) source->removeListener(this);
    update(nullptr, false);
}

void ParameterAction::clearRoutes()
{
    m_math = kMathOffset;
    m_accumulator = 0.0f;
    for (const BoundRoute& r : m_routes) {
        r.source->removeListener(this);
        if (r.control) r.control->removeListener(this);
    }
    m_routes.clear();
    update(nullptr, false);
}

void ParameterAction::clearRoutesOfList(std::vector<ParameterAction>& actions)
{
    for (ParameterAction& a : actions) a.clearRoutes();
}

void ParameterAction::clearRoutesOfLists(std::vector<std::vector<ParameterAction>>& lists)
{
    for (auto& list : lists) clearRoutesOfList(list);
}

float ParameterAction::clamp(float value) const
{
    if (!m_descriptor) return value;
    if (m_descriptor->m_minimum > value) return m_descriptor->m_minimum;
    return value < m_descriptor->m_maximum ? value : m_descriptor->m_maximum;
}

float ParameterAction::controlValue(const BoundRoute& route) const
{
    return route.control ? shapeByKind(*route.control, route.controlFunc) : 1.0f;
}

float ParameterAction::routeOutput(const BoundRoute& route) const
{
    const Modulator& source = *route.source;
    const float v = source.getValue();
    const float dmax = m_descriptor->m_maximum;
    switch (source.getKind()) {
        case kModUnipolar:
            // Out-of-bounds values pass as the bound itself, unshaped and unscaled.
            if (v > route.max) return route.max;
            if (v < route.min) return route.min;
            return dmax * controlValue(route) *
                   ((applyModulationFunc(route.sourceFunc, v) + route.offset) * route.amount);
        case kModBipolar:
            return dmax * controlValue(route) *
                   ((bipolarShape(v, route.sourceFunc) + route.offset) * route.amount);
        case kModRaw: {
            float out = v * route.amount * controlValue(route);
            if (route.scaleToRange) out *= dmax / (source.getMax() - source.getMin());
            return out;
        }
        default:
            return v;
    }
}

float ParameterAction::scaleTerm(const BoundRoute& route) const
{
    const Modulator& source = *route.source;
    const float v = source.getValue();
    float t;
    if (source.getKind() == kModRaw) {
        t = (v + route.offset) * route.amount / m_descriptor->m_maximum;
    } else if (v > route.max) {
        t = route.max;
    } else if (v < route.min) {
        t = route.min;
    } else {
        t = (v + route.offset) * route.amount;
    }
    if (route.control && route.control->getKind() != kModRaw) {
        const float k = route.control->getValue();
        t = t * k + (1.0f - k);
    }
    return t;
}

bool ParameterAction::addContributions(float& sum) const
{
    bool any = false;
    for (const BoundRoute& r : m_routes)
        if (r.source->isActive()) {
            sum += routeOutput(r);
            any = true;
        }
    return any;
}

void ParameterAction::update(Modulator* source, bool reset)
{
    if (!m_descriptor || !m_listener) return;
    switch (m_math) {
        case kMathReplace: {
            if (reset) {
                report(true, m_baseValue);
                return;
            }
            for (const BoundRoute& r : m_routes) {
                const bool chosen = source ? r.source == source : r.source->isActive();
                if (chosen) {
                    report(true, clamp(routeOutput(r)));
                    return;
                }
            }
            report(false, m_baseValue);
            return;
        }
        case kMathOffset: {
            float sum = 0.0f;
            const bool any = addContributions(sum);
            report(any, clamp(m_baseValue + sum));
            return;
        }
        case kMathAccum: {
            if (reset) m_accumulator = 0.0f;
            float sum = m_accumulator;
            const bool any = addContributions(sum);
            report(any, clamp(m_baseValue + sum));
            m_accumulator = sum;
            return;
        }
        case kMathScale: {
            float product = 1.0f;
            bool any = false;
            for (const BoundRoute& r : m_routes)
                if (r.source->isActive()) {
                    product *= scaleTerm(r);
                    any = true;
                }
            report(any, clamp(m_baseValue * product));
            return;
        }
        default:
            // Two modes at once (or none) combine to nothing.
            return;
    }
}

void ParameterAction::onActivation(Modulator* source, uint8_t active, uint8_t fromAction)
{
    (void)source;
    if (m_listener) m_listener->onActionActivated(m_index, m_kind, active, fromAction);
}

void ParameterAction::report(bool active, float value)
{
    m_listener->onActionValue(m_index, m_kind, active, value);
}

}  // namespace VXS
