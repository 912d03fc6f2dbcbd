#pragma once

#include <cstdint>

// Told by a SID chip right before it switches to another chip model, whose DC
// level differs: the listener restarts its DC-removing filter so that the step
// does not click. Implemented by the instrument instance.
class SwallowPopListener {
public:
    virtual void swallowPop(int64_t newModel) = 0;

protected:
    ~SwallowPopListener() = default;
};
