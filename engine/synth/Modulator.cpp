#include "engine/synth/Modulator.h"

#include <algorithm>

#include "common/PlatformTools.h"

namespace VXS {

void Modulator::publish(float value)
{
    m_value = value;
    setActive(true);
    notifyActivation(true, 0);
    notifyUpdate(false);
}

// Listeners are called back while this list is being walked and may change it
// (a route removed from inside a callback), so walk by index and re-read the size.
void Modulator::notifyActivation(bool active, uint8_t fromAction)
{
    for (size_t i = 0; i < m_listeners.size(); ++i)
        m_listeners[i]->onActivation(this, active ? 1 : 0, fromAction);
}

void Modulator::notifyUpdate(bool reset)
{
    for (size_t i = 0; i < m_listeners.size(); ++i)
        m_listeners[i]->update(this, reset);
}

void Modulator::addListener(ModListener* listener)
{
    if (listener && !hasListener(listener))
        m_listeners.push_back(listener);
}

void Modulator::removeListener(ModListener* listener)
{
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end())
        m_listeners.erase(it);
}

bool Modulator::hasListener(const ModListener* listener) const
{
    return std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end();
}

void RandomModulator::trigger()
{
    publish(static_cast<float>(tolvar::random01()));
}

void KeyTrackModulator::publishKey(uint8_t key)
{
    publish((static_cast<float>(key) - static_cast<float>(centreKey)) * scale);
}

}  // namespace VXS
