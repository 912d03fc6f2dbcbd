#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VXS {

// Something that can be switched on and off; modulation sources and the
// automation slots of the modulation actions share it.
class Activatable {
public:
    virtual ~Activatable() = default;
    virtual void setActive(bool active) { m_active = active; }
    bool isActive() const { return m_active; }

protected:
    bool m_active = false;
};

class Modulator;

// How a source tells whatever reads it (in practice a ParameterAction) that
// its value or its active state changed.
class ModListener {
public:
    virtual ~ModListener() = default;
    virtual void update(Modulator* source, bool reset) = 0;
    virtual void onActivation(Modulator* source, uint8_t active, uint8_t fromAction) = 0;
};

// Value kinds of a source, as the routes read them.
enum ModulatorKind : int32_t {
    kModUnipolar = 0,  // 0..1
    kModBipolar = 1,   // -1..1
    kModRaw = 2,       // getMin..getMax, e.g. a key number
};

// One modulation source: a value, an active flag and the listeners that read it.
// The kind and range describe the value for the routes; they do not limit it.
class Modulator : public Activatable {
public:
    Modulator() = default;
    Modulator(const Modulator&) = delete;
    Modulator& operator=(const Modulator&) = delete;

    virtual float getValue() const { return m_value; }
    virtual int32_t getKind() const { return kModUnipolar; }
    virtual float getMin() const { return 0.0f; }
    virtual float getMax() const { return 1.0f; }

    // Store, mark active, then tell every listener: first onActivation, then
    // update, each in list order. Allocates nothing.
    void publish(float value);

    // Store the value without telling anybody.
    void setValue(float value) { m_value = value; }

    void notifyActivation(bool active, uint8_t fromAction);
    void notifyUpdate(bool reset);

    // Registration happens while routes are bound, never on the audio path.
    void addListener(ModListener* listener);
    void removeListener(ModListener* listener);
    bool hasListener(const ModListener* listener) const;
    // Whether addListener(listener) would allocate nothing.
    bool hasRoomFor(const ModListener* listener) const
    {
        return m_listeners.size() < m_listeners.capacity() || hasListener(listener);
    }
    void reserveListeners(size_t more) { m_listeners.reserve(m_listeners.size() + more); }
    const std::vector<ModListener*>& listeners() const { return m_listeners; }

protected:
    float m_value = 0.0f;
    std::vector<ModListener*> m_listeners;
};

// Alternation and host note expressions.
class GenericFloatModulator : public Modulator {};

// A new random value 0..1 at every voice start.
// A fresh uniform value in 0..1 at each trigger, from a generator of its own: the audio thread
// touches no process-wide (locked) generator, and no new instance disturbs another's sequence.
// The values are those of a 31-bit generator divided by 2^31 - 1.
class RandomModulator : public Modulator {
public:
    // A fixed seed until its owner seeds it: nothing about it depends on the process's history.
    RandomModulator();
    void seed(uint64_t seed) { m_state = seed; }
    void trigger();
    // The next value, without publishing it.
    float next();

private:
    uint64_t m_state;
};

// Velocity, aftertouch, channel pressure, controllers: a 7-bit value / 127.
class MIDI7Modulator : public Modulator {};

// Key and program numbers, unscaled.
class MIDI7ModulatorRaw : public Modulator {
public:
    int32_t getKind() const override { return kModRaw; }
    float getMax() const override { return 127.0f; }
};

class KeyTrackModulator : public Modulator {
public:
    int32_t getKind() const override { return kModRaw; }
    float getMin() const override { return -127.0f; }
    float getMax() const override { return 127.0f; }

    // Publishes (key - centre key) x scale.
    void publishKey(uint8_t key);

    uint8_t centreKey = 60;
    float scale = 1.0f;
};

class PitchBendModulator : public Modulator {
public:
    int32_t getKind() const override { return kModBipolar; }
    float getMin() const override { return -1.0f; }
};

class PitchBendPosModulator : public Modulator {};
class PitchBendNegModulator : public Modulator {};

}  // namespace VXS
