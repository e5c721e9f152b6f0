#pragma once

namespace vantore {

// The rule engine as the rest of the program sees it. Core holds none until
// the automation area is built, and start-up starts the engine only when
// there is one.
class AutomationEngine {
public:
    virtual ~AutomationEngine() = default;
};

}  // namespace vantore
