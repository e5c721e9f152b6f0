// What the studio benchmarks share: where their figures go, samples and
// their statistics, the CPU time of processes and threads, starting the
// engine, and a headless OBS showing the same collection.

#include "studio_bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/clock.h"
#include "logging/log.h"
#include "testing/rtmp_peers.h"

namespace vantore::bench {

using json = nlohmann::json;
using namespace std::chrono_literals;

FILE* g_out = stdout;
std::string g_name = "bench";

[[noreturn]] void give_up(const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", g_name.c_str(), why.c_str());
    if (g_out != stdout) {
        std::fprintf(g_out, "failed: %s\n", why.c_str());
    }
    std::fflush(nullptr);
    // The library can't be shut down; the process ends at once.
    std::_Exit(1);
}

// Sends what is written to standard output to the file from now on.
void keep_figures_apart(const fs::path& library_log)
{
    int figures = ::dup(STDOUT_FILENO);
    FILE* out = figures >= 0 ? ::fdopen(figures, "w") : nullptr;
    int log = ::open(library_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out == nullptr || log < 0 || ::dup2(log, STDOUT_FILENO) < 0) {
        give_up("couldn't set standard output aside");
    }
    ::close(log);
    g_out = out;
}

// ---- figures ----

double ms_since(Steady::time_point begun)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - begun).count();
}

// Median, 99th percentile (nearest rank) and the largest.
Stats stats_of(std::vector<double> samples)
{
    Stats s;
    if (samples.empty()) {
        return s;
    }
    std::sort(samples.begin(), samples.end());
    auto rank = [&](double p) {
        auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
        return samples[std::clamp<std::size_t>(k, 1, samples.size()) - 1];
    };
    s.count = samples.size();
    std::size_t n = samples.size();
    s.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    s.p99 = rank(0.99);
    s.max = samples.back();
    return s;
}

void print_stats(const char* name, const std::vector<double>& samples, const char* target)
{
    Stats s = stats_of(samples);
    std::fprintf(g_out, "  %-34s n=%-5zu median %9.3f ms   p99 %9.3f ms   max %9.3f ms   %s\n", name, s.count, s.median,
                 s.p99, s.max, target);
}

// ---- processes ----

std::string read_text(const fs::path& file)
{
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double cpu_seconds(pid_t pid)
{
    auto t = read_ticks("/proc/" + std::to_string(pid) + "/stat");
    return t ? t->seconds : 0;
}

double system_seconds(pid_t pid)
{
    auto t = read_ticks("/proc/" + std::to_string(pid) + "/stat");
    return t ? t->system : 0;
}

// The machine's load average over the last minute.
double load_average()
{
    std::istringstream in(read_text("/proc/loadavg"));
    double load = 0;
    in >> load;
    return load;
}

// Each thread's time by thread id.
std::map<std::string, Ticks> thread_ticks(pid_t pid)
{
    std::map<std::string, Ticks> threads;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (auto t = read_ticks(task.path() / "stat")) {
            threads[task.path().filename().string()] = *t;
        }
    }
    return threads;
}

// The CPU of each thread name over a window (threads of one name, or of one
// numbered pool, summed),
// as % of one core, largest first.
std::vector<std::pair<std::string, double>> busiest_threads(const std::map<std::string, Ticks>& before,
                                                            const std::map<std::string, Ticks>& after, double seconds)
{
    std::map<std::string, double> by_name;
    for (const auto& [tid, t] : after) {
        auto was = before.find(tid);
        double spent = t.seconds - (was != before.end() ? was->second.seconds : 0);
        // Numbered workers of one pool ("llvmpipe-3") count together.
        std::string name = t.name;
        auto dash = name.find_last_of('-');
        if (dash != std::string::npos && dash + 1 < name.size() &&
            name.find_first_not_of("0123456789", dash + 1) == std::string::npos) {
            name = name.substr(0, dash + 1) + "*";
        }
        by_name[name] += 100 * spent / seconds;
    }
    std::vector<std::pair<std::string, double>> list(by_name.begin(), by_name.end());
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return list;
}

// ---- the engine ----

std::optional<Reached> wait_for_state(EventReceiver& statuses, const std::vector<std::string>& states,
                                      std::chrono::milliseconds limit, std::optional<double>* engine_started)
{
    auto deadline = Steady::now() + limit;
    while (Steady::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        auto received = statuses.recv_for(std::max(left, std::chrono::milliseconds(1)));
        auto* event = std::get_if<EventPtr>(&received);
        if (event == nullptr) {
            continue;
        }
        std::string state = (*event)->data.value("state", "");
        std::string detail = (*event)->data.value("detail", "");
        if (engine_started != nullptr && !*engine_started && state == "starting" && detail == "Starting the engine") {
            *engine_started = (*event)->ts;
        }
        if (std::find(states.begin(), states.end(), state) != states.end()) {
            return Reached{state, detail, (*event)->ts};
        }
    }
    return std::nullopt;
}

// Starts the engine and waits until it is ready.
StartTime start_engine(StudioEngine& engine, EventReceiver& statuses, const Collection& collection,
                       const fs::path& logs)
{
    std::optional<double> engine_started;
    double cpu_before = cpu_seconds(::getpid());
    double system_before = system_seconds(::getpid());
    double begun = unix_now();
    auto started = engine.start(collection);
    if (!started) {
        give_up("the engine didn't start: " + started.error().message);
    }
    auto reached = wait_for_state(statuses, {"ready", "error"}, ENGINE_READY_LIMIT, &engine_started);
    if (!reached || reached->state != "ready") {
        give_up("the engine wasn't ready: " + (reached ? reached->detail : std::string("no answer")) + " (see " +
                logs.string() + ")");
    }
    StartTime t;
    t.cpu_ms = 1000 * (cpu_seconds(::getpid()) - cpu_before);
    t.system_ms = 1000 * (system_seconds(::getpid()) - system_before);
    t.ready_ms = 1000 * (reached->ts - begun);
    t.engine_ms = engine_started ? 1000 * (reached->ts - *engine_started) : 0;
    return t;
}

void install_log(const fs::path& logs)
{
    fs::create_directories(logs);
    install_logger(std::make_shared<FileLogger>(logs));
}

// ---- OBS ----

namespace {

json obs_source(const std::string& type, const std::string& name, json settings)
{
    return json{{"id", type}, {"versioned_id", type}, {"name", name}, {"settings", std::move(settings)}};
}

// The family the engine's text sources get for a face that isn't installed:
// the system's sans.
std::string sans_family()
{
    auto out = testing::run_capture("fc-match", {"-f", "%{family[0]}", "sans-serif"}, 10s);
    return out && !out->empty() ? *out : "DejaVu Sans";
}

}  // namespace

// The collection as an OBS scene collection: the same sources with the
// settings the engine gives the library, the same scenes with the same
// placements (left-top aligned, scaled within their box), the program
// scene, the fade, and the desktop and microphone captures.
std::string obs_scene_collection(const Collection& c)
{
    std::string sans = sans_family();
    json sources = json::array();
    std::map<std::string, std::string> names;
    for (const auto& s : c.sources) {
        names[s.id] = s.name;
        switch (s.kind) {
        case SourceKind::Display:
            // The engine's screen capture takes the first screen.
            sources.push_back(obs_source("xshm_input", s.name, json{{"screen", 0}}));
            break;
        case SourceKind::Color:
            sources.push_back(obs_source("color_source_v3", s.name, s.settings));
            break;
        case SourceKind::Text: {
            json settings = s.settings;
            json color = settings["color"];
            settings.erase("color");
            settings["color1"] = color;
            settings["color2"] = color;
            settings["font"]["face"] = sans;
            sources.push_back(obs_source("text_ft2_source_v2", s.name, settings));
            break;
        }
        default:
            give_up("the OBS collection has no equivalent of a " + std::string(source_kind_name(s.kind)) + " source");
        }
    }
    json order = json::array();
    for (const auto& n : c.scenes) {
        json items = json::array();
        int id = 0;
        for (const auto& item : n.items) {
            items.push_back(json{{"name", names[item.source]},
                                 {"id", ++id},
                                 {"visible", item.visible},
                                 {"locked", item.locked},
                                 {"pos", {{"x", item.x}, {"y", item.y}}},
                                 {"rot", 0.0},
                                 {"scale", {{"x", 1.0}, {"y", 1.0}}},
                                 {"align", 5},  // left and top
                                 {"bounds_type", item.stretch ? 1 : 2},  // stretch, or scale within
                                 {"bounds_align", 0},
                                 {"bounds", {{"x", item.w}, {"y", item.h}}},
                                 {"crop_left", item.crop.left},
                                 {"crop_top", item.crop.top},
                                 {"crop_right", item.crop.right},
                                 {"crop_bottom", item.crop.bottom}});
        }
        sources.push_back(
            obs_source("scene", n.name, json{{"id_counter", id}, {"custom_size", false}, {"items", items}}));
        order.push_back(json{{"name", n.name}});
    }
    const Scene* current = c.scene(c.current);
    json collection = {
        {"name", "Test"},
        {"current_scene", current->name},
        {"current_program_scene", current->name},
        {"scene_order", order},
        {"current_transition", "Fade"},
        {"transition_duration", c.transition_ms},
        {"transitions", json::array()},
        {"groups", json::array()},
        {"sources", sources},
        {"DesktopAudioDevice1",
         obs_source("pulse_output_capture", "Desktop Audio", json{{"device_id", c.audio.desktop}})},
        {"AuxAudioDevice1", obs_source("pulse_input_capture", "Mic/Aux", json{{"device_id", c.audio.mic}})},
    };
    return collection.dump(2);
}

// The lines of a log of the library that show the canvas, what was loaded
// and what is captured.
std::string loaded_lines(const fs::path& log)
{
    std::istringstream lines(read_text(log));
    std::string out;
    bool scenes = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Loaded scenes:") != std::string::npos) {
            scenes = true;
        }
        bool wanted = scenes || line.find("xshm-input") != std::string::npos ||
                      line.find("pulse-input") != std::string::npos ||
                      line.find("base resolution") != std::string::npos || line.find("fps:") != std::string::npos;
        if (wanted) {
            out += "    " + line + "\n";
        }
        if (scenes && line.find("------") != std::string::npos) {
            scenes = false;
        }
    }
    return out;
}

// ---- the run ----

void begin_window(Side& s)
{
    s.load0 = load_average();
    s.threads0 = thread_ticks(s.process);
    s.process_cpu0 = cpu_seconds(s.process);
    s.display_cpu0 = cpu_seconds(s.display);
}

void end_window(Side& s, double seconds, const std::string& proc)
{
    s.load1 = load_average();
    s.process_pct = 100 * (cpu_seconds(s.process) - s.process_cpu0) / seconds;
    s.display_pct = 100 * (cpu_seconds(s.display) - s.display_cpu0) / seconds;
    s.threads = busiest_threads(s.threads0, thread_ticks(s.process), seconds);
    s.memory = memory_mib(proc);
}

void print_side(const Side& s)
{
    std::fprintf(g_out,
                 "  %-6s CPU %6.1f %% of a core   (its X server %5.1f %%)   RSS %7.1f MiB   PSS %7.1f MiB   USS %7.1f "
                 "MiB\n",
                 s.name.c_str(), s.process_pct, s.display_pct, s.memory.rss, s.memory.pss, s.memory.uss);
    std::fprintf(g_out, "         busiest threads (%% of a core): %s\n", busiest_line(s.threads).c_str());
    std::fprintf(g_out, "         machine load average: %.2f as the window began, %.2f as it ended\n", s.load0,
                 s.load1);
}

std::string busiest_line(const std::vector<std::pair<std::string, double>>& threads)
{
    std::string line;
    int shown = 0;
    for (const auto& [name, pct] : threads) {
        if (shown++ == 8 || pct < 0.05) {
            break;
        }
        char part[96];
        std::snprintf(part, sizeof part, "%s%s %.1f", line.empty() ? "" : ", ", name.c_str(), pct);
        line += part;
    }
    return line;
}

BenchPeers start_bench_peers(const fs::path& root)
{
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
        ::setenv(proxy, CLOSED_PROXY, 1);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    keep_figures_apart(root / "library.log");
    BenchPeers peers;
    std::string error;
    peers.display = testing::VirtualDisplay::start(root, &error, "1920x1080x24");
    if (!peers.display) {
        give_up("no virtual display: " + error);
    }
    peers.pulse = testing::PulseServer::start(&error);
    if (!peers.pulse) {
        give_up("no sound server: " + error);
    }
    ::setenv("DISPLAY", peers.display->name().c_str(), 1);
    ::setenv("PULSE_SERVER", peers.pulse->address().c_str(), 1);
    return peers;
}

void end_process(const testing::VirtualDisplay& display, const fs::path& pulse_root, const fs::path& root)
{
    std::fflush(nullptr);
    // The library can't be shut down and its threads talk to the display
    // and the sound server until the process ends: the process ends at
    // once, and the display and the sound server are killed with it. Asked
    // to end first, the display could go while the process still runs, and
    // the library's reaction to a lost display can crash the process. So its
    // lock and socket are removed here, as it would on its way out.
    std::error_code ignored;
    fs::remove_all(pulse_root, ignored);
    fs::remove_all(root, ignored);
    auto number = display.name().substr(1);
    fs::remove("/tmp/.X" + number + "-lock", ignored);
    fs::remove("/tmp/.X11-unix/X" + number, ignored);
    std::_Exit(0);
}

}  // namespace vantore::bench
