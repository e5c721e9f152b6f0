// The launcher until its area is built: the stored apps are read, none runs
// and none starts.

#include "launcher/launcher.h"

#include "store/store.h"

namespace vantore {

namespace {

constexpr const char* NOT_BUILT = "The launcher isn't built yet.";

class NotBuiltLauncher final : public Launcher {
public:
    explicit NotBuiltLauncher(std::shared_ptr<Store> db) : m_db(std::move(db)) {}

    // A table that can't be read gives the same empty list as one without apps, so callers see no
    // error. Rows that aren't JSON objects are dropped; the rest keep the store's order.
    std::vector<nlohmann::json> load_apps() override
    {
        std::vector<nlohmann::json> apps;
        auto rows = m_db->list_records("apps");
        if (!rows) {
            return apps;
        }
        for (auto& row : *rows) {
            if (row.is_object()) {
                apps.push_back(std::move(row));
            }
        }
        return apps;
    }

    // The empty object has no entry for an id, not even one that says the app is closed.
    nlohmann::json running_apps(const std::vector<nlohmann::json>&) override { return nlohmann::json::object(); }

    Result<long> start_launcher_app(const nlohmann::json&) override { return fail(NOT_BUILT); }

    boost::asio::awaitable<Result<std::vector<std::string>>> run_launch_group(std::string group_id) override
    {
        auto row = m_db->get_record("launch_groups", group_id);
        // A failed read and an absent row give the same sentence; only a group that is really
        // stored gets as far as NOT_BUILT.
        if (!row || !*row) {
            co_return fail("That launch group doesn't exist.");
        }
        co_return fail(NOT_BUILT);
    }

private:
    std::shared_ptr<Store> m_db;
};

}  // namespace

std::shared_ptr<Launcher> create_launcher(std::shared_ptr<Store> db)
{
    return std::make_shared<NotBuiltLauncher>(std::move(db));
}

}  // namespace vantore
