// Cost of the store's common operations on a real database file: every call
// prepares its statement anew and, for writes, commits in WAL mode.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "store/store.h"
#include "testing/temp_dir.h"

namespace {

using vantore::json;
using vantore::Store;

// A fresh database in its own temporary folder for each benchmark.
struct BenchDb {
    // Declared before the store so that it is destroyed after it: the store is released first,
    // then the folder goes.
    vantore::testing::TempDir dir;
    std::shared_ptr<Store> store;

    BenchDb()
    {
        auto opened = Store::open_in(dir.path());
        if (!opened) {
            std::fprintf(stderr, "store_bench: %s\n", opened.error().message.c_str());
            // A constructor has no benchmark state to report a failure to, so the whole program
            // ends.
            std::abort();
        }
        store = *opened;
    }
};

json sample_app(int i)
{
    // The large base gives ids of equal length: 1 becomes "app_100000000001" and 99 becomes
    // "app_100000000099".
    std::string id = "app_" + std::to_string(100000000000 + i);
    return json{{"id", id},
                {"name", "Application " + std::to_string(i)},
                {"path", "/usr/bin/some-application-" + std::to_string(i)},
                {"args", "--flag --other-flag"},
                {"cwd", ""},
                {"icon", nullptr},
                {"category", "tools"},
                {"auto_start", (i % 3) == 0},
                {"sort", i}};
}

json sample_ui()
{
    return json{{"theme", "dark"},
                {"sidebar", true},
                {"page", "dashboard"},
                {"scale", 1.25},
                {"widgets", json::array({"obs", "system", "chat", "clips"})}};
}

void BM_put_setting(benchmark::State& state)
{
    BenchDb db;
    json value = sample_ui();
    std::int64_t n = 0;
    for (auto _ : state) {
        // The counter makes each written value differ from the last, while the fixed key keeps the
        // table at one row: after the first insert this measures overwriting.
        value["n"] = n++;
        auto result = db.store->put_setting("ui", value);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_put_setting);

void BM_get_setting(benchmark::State& state)
{
    BenchDb db;
    // Written before the timed loop, so the figure covers reads alone.
    if (!db.store->put_setting("ui", sample_ui())) {
        state.SkipWithError("put_setting failed");
        return;
    }
    for (auto _ : state) {
        auto value = db.store->get_setting("ui");
        // The value isn't used otherwise; this keeps the compiler from dropping the work that made
        // it.
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_get_setting);

void BM_put_record(benchmark::State& state)
{
    BenchDb db;
    json app = sample_app(1);
    std::int64_t n = 0;
    for (auto _ : state) {
        // Upserts over a table of 100 rows, as the launcher's saves do.
        int i = static_cast<int>(n++ % 100);
        // Replaces the sample's long id, so the ids run from "app_0" to "app_99". The first 100
        // iterations insert; the one after them is back at "app_0" and updates. The id in the
        // record and the key passed below stay the same.
        app["id"] = "app_" + std::to_string(i);
        app["sort"] = i;
        auto result = db.store->put_record("apps", app["id"].get<std::string>(), i, app);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_put_record);

void BM_list_records_100(benchmark::State& state)
{
    BenchDb db;
    // The table is filled outside the timed loop, with 100 different ids so that no record
    // replaces another.
    for (int i = 0; i < 100; ++i) {
        json app = sample_app(i);
        if (!db.store->put_record("apps", app["id"].get<std::string>(), i, app)) {
            state.SkipWithError("put_record failed");
            return;
        }
    }
    for (auto _ : state) {
        auto records = db.store->list_records("apps");
        // A short list would look like a faster one, so anything but the full 100 records fails
        // the benchmark.
        if (!records || records->size() != 100) {
            state.SkipWithError("list_records did not give 100 records");
            break;
        }
        benchmark::DoNotOptimize(records);
    }
    // Items are records here, not calls: 1,000 iterations count as 100,000 items.
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_list_records_100);

}  // namespace
