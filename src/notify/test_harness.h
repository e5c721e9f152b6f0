#pragma once

// Shared set-up of the notification tests: a real database file in a
// temporary folder, a real bus with a listener subscribed before anything is
// published, a hand-moved clock and the notifier over them.

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "core/clock.h"
#include "core/event_bus.h"
#include "notify/notifier.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace vantore::notify_test {

inline std::shared_ptr<Store> open_store(const std::filesystem::path& file)
{
    auto opened = Store::open(file);
    if (!opened) {
        throw std::runtime_error("can't open the test database: " + opened.error().message);
    }
    return *opened;
}

struct Harness {
    testing::TempDir dir;
    std::filesystem::path db_file = dir / "vantore.db";
    std::shared_ptr<Store> store = open_store(db_file);
    EventBus bus = EventBus::create();
    EventReceiver listener = bus.subscribe();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000.0);
    std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>(store, bus, clock);

    // Data of every `notification` published since the last call.
    std::vector<json> published()
    {
        std::vector<json> out;
        while (true) {
            Received got = listener.try_recv();
            if (auto* event = std::get_if<EventPtr>(&got)) {
                if ((*event)->kind == "notification") {
                    out.push_back((*event)->data);
                }
                continue;
            }
            if (std::holds_alternative<Lagged>(got)) {
                throw std::runtime_error("the test listener fell behind the bus");
            }
            return out;
        }
    }

    std::vector<json> stored(std::int64_t limit = 5000)
    {
        auto rows = store->list_notifications(limit);
        if (!rows) {
            throw std::runtime_error("listing failed: " + rows.error().message);
        }
        return *rows;
    }

    void put_prefs(const json& prefs)
    {
        auto put = store->put_setting(NOTIFY_PREFS_KEY, prefs);
        if (!put) {
            throw std::runtime_error("storing preferences failed: " + put.error().message);
        }
    }

    // Runs SQL on a second connection to the same file, the way another
    // process or a damaged disk would change the database under the program.
    void raw_sql(const std::string& sql)
    {
        sqlite3* db = nullptr;
        int rc = sqlite3_open(db_file.c_str(), &db);
        char* message = nullptr;
        if (rc == SQLITE_OK) {
            rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        }
        std::string text = message != nullptr ? message : "";
        sqlite3_free(message);
        sqlite3_close(db);
        if (rc != SQLITE_OK) {
            throw std::runtime_error("raw SQL failed: " + text);
        }
    }
};

}  // namespace vantore::notify_test
