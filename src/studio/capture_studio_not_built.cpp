// The capture studio until its area is built: never live, nothing to stop,
// and going live without OBS answers that it isn't there yet.

#include "studio/capture_studio.h"

#include "store/store.h"

namespace vantore {

namespace {

class NotBuiltCaptureStudio final : public CaptureStudio {
public:
    explicit NotBuiltCaptureStudio(std::shared_ptr<Store> db) : m_db(std::move(db)) {}

    bool is_live() const override { return false; }
    void shutdown() override {}
    nlohmann::json load_settings() const override
    {
        auto stored = m_db->get_setting("studio");
        return stored && stored->is_object() ? *stored : nlohmann::json::object();
    }
    boost::asio::awaitable<Result<void>> start(nlohmann::json) override
    {
        co_return fail("Going live without OBS isn't built yet. Start the stream in OBS.");
    }

private:
    std::shared_ptr<Store> m_db;
};

}  // namespace

std::shared_ptr<CaptureStudio> create_capture_studio(EventBus, std::shared_ptr<Store> db)
{
    return std::make_shared<NotBuiltCaptureStudio>(std::move(db));
}

}  // namespace vantore
