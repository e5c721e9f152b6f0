// Clip saving until the link to the clip app is built.

#include "link/clips.h"

namespace vantore {

namespace {

class NotBuiltClipSaver final : public ClipSaver {
public:
    boost::asio::awaitable<Result<std::string>> save_clip(std::string) override
    {
        co_return fail("Saving clips isn't built yet.");
    }
};

}  // namespace

std::shared_ptr<ClipSaver> create_clip_saver(EventBus)
{
    return std::make_shared<NotBuiltClipSaver>();
}

}  // namespace vantore
