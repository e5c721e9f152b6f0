#pragma once

// What the studio benchmarks share: where their figures go, samples and
// their statistics, the CPU time of processes and threads, starting the
// engine, and a headless OBS showing the same collection.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/event_bus.h"
#include "process_figures.h"
#include "studio_engine/collection.h"
#include "studio_engine/studio_engine.h"
#include "testing/peers/obs_studio.h"
#include "testing/peers/pulse_server.h"

namespace vantore::bench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

inline constexpr auto ENGINE_READY_LIMIT = std::chrono::seconds(60);
// Where every proxy setting of the benchmarks and their OBS points: nothing
// goes out.
inline constexpr const char* CLOSED_PROXY = "http://127.0.0.1:9";

// Where the figures go: the program's standard output as it was given. The
// library writes its own log to standard output, which goes to a file.
extern FILE* g_out;
// The program's name in a failure.
extern std::string g_name;

[[noreturn]] void give_up(const std::string& why);
// Sends what is written to standard output to the file from now on.
void keep_figures_apart(const fs::path& library_log);

double ms_since(Steady::time_point begun);

struct Stats {
    std::size_t count = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};
// Median, 99th percentile (nearest rank) and the largest.
Stats stats_of(std::vector<double> samples);
void print_stats(const char* name, const std::vector<double>& samples, const char* target = "");

std::string read_text(const fs::path& file);
double cpu_seconds(pid_t pid);
double system_seconds(pid_t pid);
// The machine's load average over the last minute.
double load_average();
// Each thread's time by thread id.
std::map<std::string, Ticks> thread_ticks(pid_t pid);
// The CPU of each thread name over a window (threads of one name, or of one
// numbered pool, summed), as % of one core, largest first.
std::vector<std::pair<std::string, double>> busiest_threads(const std::map<std::string, Ticks>& before,
                                                            const std::map<std::string, Ticks>& after, double seconds);

// An "engine.status" event whose state was awaited.
struct Reached {
    std::string state;
    std::string detail;
    double ts = 0;
};
// Reads "engine.status" events until the state is one of `states`; none
// after the limit. `engine_started` gets the time of "Starting the engine".
std::optional<Reached> wait_for_state(EventReceiver& statuses, const std::vector<std::string>& states,
                                      std::chrono::milliseconds limit, std::optional<double>* engine_started = nullptr);

struct StartTime {
    double ready_ms = 0;
    double engine_ms = 0;  // from "Starting the engine" to ready
    double cpu_ms = 0;  // CPU time of the whole process meanwhile, every thread
    double system_ms = 0;  // of which in the kernel
};
// Starts the engine and waits until it is ready; gives up otherwise.
StartTime start_engine(StudioEngine& engine, EventReceiver& statuses, const Collection& collection,
                       const fs::path& logs);
void install_log(const fs::path& logs);

// The collection as an OBS scene collection: the same sources with the
// settings the engine gives the library, the same scenes with the same
// placements, the program scene, the fade, and the desktop and microphone
// captures.
std::string obs_scene_collection(const Collection& c);
// The lines of a log of the library that show the canvas, what was loaded
// and what is captured.
std::string loaded_lines(const fs::path& log);

// One process over a window of time: its CPU, its X server's, its busiest
// threads and its memory at the end.
struct Side {
    std::string name;
    pid_t process = -1;
    pid_t display = -1;
    double process_cpu0 = 0;
    double display_cpu0 = 0;
    std::map<std::string, Ticks> threads0;
    double process_pct = 0;
    double display_pct = 0;
    // The machine's load average as the window began and as it ended: a
    // side that had to wait for a core renders fewer frames and reads low.
    double load0 = 0;
    double load1 = 0;
    std::vector<std::pair<std::string, double>> threads;
    Memory memory;
};
void begin_window(Side& s);
void end_window(Side& s, double seconds, const std::string& proc);
void print_side(const Side& s);
// The busiest threads as one line: "name %, name %, ..." (at most 8, none
// under 0.05 %).
std::string busiest_line(const std::vector<std::pair<std::string, double>>& threads);

// What the engine benchmarks run beside: a virtual display of 1920x1080 and
// a private sound server, both set in this process's environment.
struct BenchPeers {
    std::unique_ptr<testing::VirtualDisplay> display;
    std::unique_ptr<testing::PulseServer> pulse;
};
// Sets standard output aside (into `root`/library.log), points every proxy
// at a closed port, turns the session bus off and starts the peers; gives up
// when one doesn't start.
BenchPeers start_bench_peers(const fs::path& root);

// Ends the process at once, after removing what the display and the sound
// server would remove on their way out.
[[noreturn]] void end_process(const testing::VirtualDisplay& display, const fs::path& pulse_root, const fs::path& root);

}  // namespace vantore::bench
