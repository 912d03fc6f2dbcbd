#pragma once

#include <array>
#include <cstdint>

namespace VXS {

// Receives the registered and non-registered parameter numbers that the
// parser assembles from control changes.
class XRPNListener {
public:
    virtual ~XRPNListener() = default;
    virtual void onRPN(uint8_t channel, int16_t parameter, uint8_t dataMsb, uint8_t dataLsb)
    {
        (void)channel, (void)parameter, (void)dataMsb, (void)dataLsb;
    }
    virtual void onNRPN(uint8_t channel, int16_t parameter, uint8_t dataMsb, uint8_t dataLsb)
    {
        (void)channel, (void)parameter, (void)dataMsb, (void)dataLsb;
    }
};

// Parser state of one MIDI channel.
struct RPNChannelState {
    uint8_t paramMsb = 127;
    uint8_t paramLsb = 127;
    uint8_t dataMsb = 0;
    uint8_t dataLsb = 0;
    uint8_t state = 0;  // 0 idle .. 7, see RPNParser::process
    uint8_t isRpn = 0;
};

// Assembles RPN/NRPN data entries, one state machine per channel. A parameter
// stays selected for one data entry only; the entry is delivered when the next
// control change of the channel arrives (its other half or any other
// controller). Increment and decrement (96, 97) are not supported.
// Runs on the audio thread: fixed state, no allocation.
class RPNParser {
public:
    explicit RPNParser(XRPNListener* listener = nullptr) : m_listener(listener) {}

    void setListener(XRPNListener* listener) { m_listener = listener; }
    // Feeds one control change; channel is taken modulo 16.
    void process(uint8_t channel, uint8_t controller, uint8_t value);
    void reset(uint8_t channel);
    void resetAll();

    const RPNChannelState& channelState(uint8_t channel) const { return m_channels[channel & 15]; }

private:
    void deliver(uint8_t channel);

    XRPNListener* m_listener;
    std::array<RPNChannelState, 16> m_channels{};
};

}  // namespace VXS
