#pragma once

namespace vantore {

// The assistant as the rest of the program sees it. Core holds none until the
// assistant's area is built.
class Kavro {
public:
    virtual ~Kavro() = default;
};

}  // namespace vantore
