// The built-in studio engine on the system's rendering library, at 1920x1080
// and 30 fps with the default collection (its "Gameplay" scene on air: a
// capture of the X screen filling the canvas), under a virtual display of
// its own (1920x1080) and a private sound server, beside a headless OBS
// Studio 29 showing the same collection (preview off) on a 1920x1080
// display of its own. One run prints:
//
// start to ready     from `start` to the status "ready", each sample in a
//                    fresh process (this program started again with
//                    --start-sample: the library starts once per process),
//                    then the one of this process; "engine" is the part
//                    after the runtime was opened ("Starting the engine").
//                    Beside each: the CPU time the process spent meanwhile
//                    (every thread) and the machine's load as it began, so
//                    that a slow start shows whether it worked longer or
//                    waited for a core.
// request round trip a request that the engine thread answers at once
//                    without calling the library: a cut to a scene that
//                    doesn't exist, answered "That scene doesn't exist".
// move-only edit     one item of the program scene moved: the engine's
//                    apply (the request's round trip), the store write of
//                    the collection alone, and the whole save through the
//                    stage (repair, store write, apply).
// source added       one colour source added to the program scene of 20
//                    items (the screen and 19 colour boxes), measured the
//                    same three ways; the source is taken away again,
//                    unmeasured, after each sample. Then the move-only
//                    edit again in that scene of 20.
// idle               CPU (% of one core) over the same window of this
//                    process with the engine ready and nothing asked, and
//                    of OBS; their X servers apart; memory (RSS, PSS, and
//                    USS: the private pages) at the window's end. PSS
//                    divides each shared page among the processes that map
//                    it, and both map the same rendering libraries, so USS
//                    is the figure that doesn't depend on the other.
//
// Run by `make bench` through bench/run.sh. Every proxy setting of this
// program and of OBS points at a closed local port: nothing goes out.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/event_bus.h"
#include "core/timers.h"
#include "logging/log.h"
#include "store/store.h"
#include "studio_bench_support.h"
#include "studio_engine/collection.h"
#include "studio_engine/studio_engine.h"
#include "testing/peers/obs_studio.h"
#include "testing/peers/pulse_server.h"
#include "testing/rtmp_peers.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using namespace bench;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* START_SAMPLE_FLAG = "--start-sample";
constexpr int STARTS = 10;
constexpr int ROUND_TRIPS = 1000;
constexpr int MOVES = 200;
constexpr int ADDS = 100;
constexpr int SCENE_ITEMS = 20;
// From both sides shown to the idle window's start: OBS goes on loading
// for a while after its port opens.
constexpr auto SETTLE = 5s;
constexpr auto WINDOW = 10s;

constexpr double TARGET_READY_MS = 2000;
constexpr double TARGET_MOVE_MS = 5;
constexpr double TARGET_IDLE_OVER_OBS = 1.10;

// The collection both sides show.
Collection bench_collection()
{
    Collection c = default_collection();
    c.video = Video{1920, 1080, 30};
    return normalize_collection(c);
}

// One start in this fresh process; prints its times and ends.
[[noreturn]] void start_sample_main(const fs::path& data)
{
    keep_figures_apart(data / "library.log");
    install_log(data / "logs");
    auto bus = EventBus::create();
    auto statuses = bus.subscribe({"engine.status"});
    auto engine = create_studio_engine(bus, data, TimerSource::steady());
    StartTime t = start_engine(*engine, statuses, bench_collection(), data / "logs");
    std::fprintf(g_out, "ready_ms %.3f engine_ms %.3f cpu_ms %.3f system_ms %.3f\n", t.ready_ms, t.engine_ms, t.cpu_ms,
                 t.system_ms);
    std::fflush(nullptr);
    std::_Exit(0);
}

// The default collection with the program scene holding `items` items: the
// screen and colour boxes in a grid over it.
Collection scene_of(const Collection& base, int items)
{
    Collection c = base;
    Scene* scene = c.scene(c.current);
    for (int i = 1; i < items; ++i) {
        auto added = add_source_item(
            c, c.current, SourceKind::Color, "Box " + std::to_string(i),
            json{{"color", 4278190335U - 0x10U * static_cast<unsigned>(i)}, {"width", 160}, {"height", 90}});
        if (!added) {
            give_up("no program scene");
        }
        scene = c.scene(c.current);
        Item& item = scene->items.back();
        item.x = static_cast<float>(40 + 200 * ((i - 1) % 8));
        item.y = static_cast<float>(40 + 130 * ((i - 1) / 8));
        item.w = 160;
        item.h = 90;
    }
    return normalize_collection(c);
}

// `c` with the first item of the program scene at x.
Collection moved(Collection c, float x)
{
    c.scene(c.current)->items.front().x = x;
    return c;
}

Collection with_one_more(Collection c, int n)
{
    auto added = add_source_item(c, c.current, SourceKind::Color, "Added " + std::to_string(n),
                                 json{{"color", 4278255360U}, {"width", 320}, {"height", 180}});
    if (!added) {
        give_up("no program scene");
    }
    return normalize_collection(c);
}

struct EditTimes {
    std::vector<double> engine;
    std::vector<double> store;
    std::vector<double> save;
};

void apply_or_give_up(StudioEngine& engine, const Collection& c, bool rebuild)
{
    auto applied = engine.apply_collection(c, rebuild);
    if (!applied) {
        give_up("the engine refused a collection: " + applied.error().message);
    }
}

void save_or_give_up(Stage& stage, const Collection& c)
{
    auto saved = stage.save_collection(c);
    if (!saved) {
        give_up("the stage didn't save: " + saved.error().message);
    }
}

double timed_store_write(Store& store, const Collection& c)
{
    auto begun = Steady::now();
    auto stored = store.put_setting(COLLECTION_SETTING, collection_json(c));
    double ms = ms_since(begun);
    if (!stored) {
        give_up("the store write failed: " + stored.error().message);
    }
    return ms;
}

// Moves the program scene's first item back and forth.
EditTimes measure_moves(Stage& stage, Store& store, const Collection& base)
{
    EditTimes t;
    save_or_give_up(stage, base);
    for (int i = 0; i < MOVES; ++i) {
        float x = static_cast<float>(10 * (i % 20 + 1));
        Collection a = moved(base, x);
        auto begun = Steady::now();
        apply_or_give_up(stage.engine(), a, false);
        t.engine.push_back(ms_since(begun));
        t.store.push_back(timed_store_write(store, a));

        Collection b = moved(base, x + 5);
        begun = Steady::now();
        save_or_give_up(stage, b);
        t.save.push_back(ms_since(begun));
    }
    return t;
}

// Adds one source to the program scene and takes it away again, unmeasured.
EditTimes measure_adds(Stage& stage, Store& store, const Collection& base)
{
    EditTimes t;
    save_or_give_up(stage, base);
    for (int i = 0; i < ADDS; ++i) {
        Collection more = with_one_more(base, i);
        auto begun = Steady::now();
        apply_or_give_up(stage.engine(), more, true);
        t.engine.push_back(ms_since(begun));
        t.store.push_back(timed_store_write(store, more));
        apply_or_give_up(stage.engine(), base, true);

        more = with_one_more(base, i);
        begun = Steady::now();
        save_or_give_up(stage, more);
        t.save.push_back(ms_since(begun));
        save_or_give_up(stage, base);
    }
    return t;
}

std::vector<double> measure_round_trips(StudioEngine& engine, const Collection& c)
{
    std::vector<double> samples;
    for (int i = 0; i < ROUND_TRIPS; ++i) {
        auto begun = Steady::now();
        auto answer = engine.switch_scene(c, "bench-no-such-scene");
        double ms = ms_since(begun);
        // Only the engine thread's session gives this code: the request ran.
        if (answer || answer.error().code != ENGINE_NO_SCENE) {
            give_up("the engine didn't refuse an unknown scene: " +
                    (answer ? std::string("it agreed") : answer.error().message));
        }
        samples.push_back(ms);
    }
    return samples;
}

int bench_main()
{
    testing::TempDir root;
    BenchPeers peers = start_bench_peers(root.path());
    auto& display = peers.display;
    auto& pulse = peers.pulse;
    Collection base = bench_collection();

    std::fprintf(g_out,
                 "studio engine at %ux%u, %u fps, default collection (program scene \"%s\"), Xvfb %s 1920x1080\n",
                 base.video.width, base.video.height, base.video.fps, base.scene(base.current)->name.c_str(),
                 display->name().c_str());

    // Start to ready, one fresh process each.
    std::vector<StartTime> fresh;
    std::vector<double> loads;
    auto self = fs::read_symlink("/proc/self/exe").string();
    for (int i = 0; i < STARTS; ++i) {
        testing::TempDir data;
        loads.push_back(load_average());
        auto out = testing::run_capture(self, {START_SAMPLE_FLAG, data.path().string()}, 120s);
        StartTime t;
        auto line = out ? out->find("ready_ms ") : std::string::npos;
        if (line == std::string::npos ||
            std::sscanf(out->c_str() + line, "ready_ms %lf engine_ms %lf cpu_ms %lf system_ms %lf", &t.ready_ms,
                        &t.engine_ms, &t.cpu_ms, &t.system_ms) != 4) {
            give_up("a start sample failed: " + out.value_or("(no answer)"));
        }
        fresh.push_back(t);
    }

    // The engine of this process.
    fs::path data = root / "data";
    fs::create_directories(data);
    install_log(root / "logs");
    auto bus = EventBus::create();
    auto statuses = bus.subscribe({"engine.status"});
    auto store = Store::open_in(data);
    if (!store) {
        give_up("no store: " + store.error().message);
    }
    Stage stage(bus, *store, create_studio_engine(bus, data, TimerSource::steady()), base);
    StartTime here = start_engine(stage.engine(), statuses, base, root / "logs");

    std::fprintf(g_out,
                 "\nstart to ready (target: under %.0f ms); CPU: the process's, every thread; load: the machine's "
                 "1-minute load average (%ld cores) as the sample began\n",
                 TARGET_READY_MS, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<double> ready;
    std::vector<double> engine_part;
    std::vector<double> cpu;
    std::vector<double> kernel;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        std::fprintf(
            g_out, "  fresh process %2zu: %8.1f ms (engine part %7.1f ms)   CPU %7.1f ms (kernel %6.1f)   load %5.2f\n",
            i + 1, fresh[i].ready_ms, fresh[i].engine_ms, fresh[i].cpu_ms, fresh[i].system_ms, loads[i]);
        ready.push_back(fresh[i].ready_ms);
        engine_part.push_back(fresh[i].engine_ms);
        cpu.push_back(fresh[i].cpu_ms);
        kernel.push_back(fresh[i].system_ms);
    }
    int under =
        static_cast<int>(std::count_if(ready.begin(), ready.end(), [](double ms) { return ms < TARGET_READY_MS; }));
    char target[96];
    std::snprintf(target, sizeof target, "target: under %.0f ms: %d of %zu", TARGET_READY_MS, under, ready.size());
    print_stats("fresh processes", ready, target);
    print_stats("  of which the engine part", engine_part);
    print_stats("  CPU meanwhile", cpu);
    print_stats("  of which in the kernel", kernel);
    std::fprintf(g_out, "  this process:     %8.1f ms (engine part %7.1f ms)   CPU %7.1f ms (kernel %6.1f)\n",
                 here.ready_ms, here.engine_ms, here.cpu_ms, here.system_ms);
    std::fflush(g_out);

    // The screen capture shows the whole screen once its first picture came.
    testing::wait_until([&] { return stage.engine().source_size("src_screen") == SourceSize{1920, 1080}; }, 10s, 50ms);
    auto screen = stage.engine().source_size("src_screen").value_or(SourceSize{0, 0});
    std::fprintf(g_out, "  the engine's screen capture: %ux%u\n", screen.first, screen.second);

    // Idle, beside OBS.
    testing::ObsStudioOptions options;
    options.scenes = obs_scene_collection(base);
    options.canvas_width = base.video.width;
    options.canvas_height = base.video.height;
    options.fps = base.video.fps;
    options.screen = "1920x1080x24";
    options.env = {{"PULSE_SERVER", pulse->address()}};
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
        options.env[proxy] = CLOSED_PROXY;
    }
    std::string error;
    auto obs = testing::ObsStudio::start("bench-Pa55word", &error, options);
    if (!obs) {
        give_up("OBS didn't start: " + error);
    }
    std::this_thread::sleep_for(SETTLE);
    if (!obs->running()) {
        give_up("OBS ended: see " + (obs->root() / "obs.log").string());
    }
    Side engine_side;
    engine_side.name = "engine";
    engine_side.process = ::getpid();
    engine_side.display = display->pid();
    Side obs_side;
    obs_side.name = "OBS";
    obs_side.process = obs->pid();
    obs_side.display = obs->display_pid();
    begin_window(engine_side);
    begin_window(obs_side);
    auto window_begun = Steady::now();
    std::this_thread::sleep_for(WINDOW);
    double seconds = std::chrono::duration<double>(Steady::now() - window_begun).count();
    end_window(engine_side, seconds, "self");
    end_window(obs_side, seconds, std::to_string(obs->pid()));
    std::string obs_lines = loaded_lines(obs->root() / "obs.log");
    obs->quit();
    obs.reset();

    std::fprintf(g_out,
                 "\nidle over the same %.1f s, %.0f s after both were up (OBS 29, preview off, same collection)\n",
                 seconds, std::chrono::duration<double>(SETTLE).count());
    print_side(engine_side);
    print_side(obs_side);
    double limit = obs_side.process_pct * TARGET_IDLE_OVER_OBS;
    std::fprintf(g_out, "  target: engine CPU at most OBS's + 10 %% = %.1f %%: %s\n", limit,
                 engine_side.process_pct <= limit ? "met" : "missed");
    std::fprintf(g_out, "  what the engine's library logged:\n%s", loaded_lines(root / "library.log").c_str());
    std::fprintf(g_out, "  what OBS loaded (its log):\n%s", obs_lines.c_str());
    std::fflush(g_out);

    // Requests and edits.
    auto round_trips = measure_round_trips(stage.engine(), base);
    auto moves = measure_moves(stage, **store, base);
    Collection twenty = scene_of(base, SCENE_ITEMS);
    auto adds = measure_adds(stage, **store, twenty);
    auto moves_in_twenty = measure_moves(stage, **store, twenty);

    std::fprintf(g_out, "\nrequest round trip (a cut to an unknown scene, refused by the engine thread)\n");
    print_stats("round trip", round_trips);
    std::fprintf(g_out, "\nmove-only edit, program scene of %zu item(s)\n", base.scene(base.current)->items.size());
    std::snprintf(target, sizeof target, "target: median under %.0f ms: %s", TARGET_MOVE_MS,
                  stats_of(moves.engine).median < TARGET_MOVE_MS ? "met" : "missed");
    print_stats("engine apply (round trip)", moves.engine, target);
    print_stats("store write alone", moves.store);
    print_stats("whole save (stage)", moves.save);
    std::fprintf(g_out, "\none source added to a scene of %d items\n", SCENE_ITEMS);
    print_stats("engine apply (round trip)", adds.engine);
    print_stats("store write alone", adds.store);
    print_stats("whole save (stage)", adds.save);
    std::fprintf(g_out, "\nmove-only edit, program scene of %d items\n", SCENE_ITEMS);
    print_stats("engine apply (round trip)", moves_in_twenty.engine);
    print_stats("store write alone", moves_in_twenty.store);
    print_stats("whole save (stage)", moves_in_twenty.save);
    end_process(*display, pulse->root(), root.path());
}

}  // namespace
}  // namespace vantore

int main(int argc, char** argv)
{
    vantore::bench::g_name = "studio_engine_bench";
    // Any other argument is bench/run.sh's, for the other benchmarks.
    if (argc >= 3 && std::string(argv[1]) == vantore::START_SAMPLE_FLAG) {
        vantore::start_sample_main(argv[2]);
    }
    return vantore::bench_main();
}
