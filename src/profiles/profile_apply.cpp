/*
 * Works out what switching to a profile would change, and carries it out. Stored text is read
 * through a cache shared by the whole process. Applying doesn't run the plan: it builds its own
 * steps, and uses the plan just to count on-air changes while OBS streams or records. The steps go
 * from OBS to audio endpoints, the launch group and the apps, and a failed one leaves its line
 * without stopping the next. The run counts as applied when a step was done or there was nothing
 * to do.
 */
#include "profiles/profile_apply.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/text.h"
#include "store/store.h"

namespace vantore {

namespace {

using json = nlohmann::json;

constexpr const char* WARN = "\xe2\x9a\xa0 ";  // "⚠ "
constexpr const char* DOT = " \xc2\xb7 ";  // " · "
constexpr const char* ARROW = "\xe2\x86\x92";  // "→"

const char* mute_word(bool muted)
{
    return muted ? "muted" : "on";
}

// Gives the first object with this `name`, or null. The type is tested before get, which throws
// for a value that isn't a string. The result points into `obs` and is good for as long as that
// copy.
const json* find_input(const ObsState& obs, const std::string& name)
{
    for (const auto& input : obs.inputs) {
        if (!input.is_object()) {
            continue;
        }
        auto it = input.find("name");
        if (it != input.end() && it->is_string() && it->get<std::string>() == name) {
            return &input;
        }
    }
    return nullptr;
}

// The same search by `id`. The caller has to keep `devices` alive and unchanged while it uses the
// pointer.
const json* find_device(const std::vector<json>& devices, const std::string& id)
{
    for (const auto& d : devices) {
        if (!d.is_object()) {
            continue;
        }
        auto it = d.find("id");
        if (it != d.end() && it->is_string() && it->get<std::string>() == id) {
            return &d;
        }
    }
    return nullptr;
}

std::string join(const std::vector<std::string>& lines, const char* sep)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += lines[i];
    }
    return out;
}

// The profiles last read, by id with the text they were read from: a plan
// or an application that finds the same stored text doesn't read it again.
class ReadProfiles {
public:
    std::optional<Result<Profile>> read(const std::string& id, const std::string& text)
    {
        {
            // The lock covers the lookup but not the reading below, so a long read doesn't hold up
            // other threads; two of them may read the same text at once. Since the text is
            // compared, a saved change needs no notice to the cache.
            std::lock_guard lock(m_mutex);
            auto it = m_read.find(id);
            if (it != m_read.end() && it->second.text == text) {
                return it->second.profile;
            }
        }
        auto read = read_profile_text(text);
        // A refused profile is kept too, with its error. Text that gives none is not.
        if (read) {
            std::lock_guard lock(m_mutex);
            // At 64 entries the whole map is emptied before the insert, so it never holds more
            // than 64.
            if (m_read.size() >= MAX_KEPT) {
                m_read.clear();
            }
            m_read.insert_or_assign(id, Entry{text, *read});
        }
        return read;
    }

private:
    static constexpr std::size_t MAX_KEPT = 64;
    struct Entry {
        std::string text;
        Result<Profile> profile;
    };
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_read;
};

ReadProfiles& read_profiles()
{
    // A function-local static is set up once, even when several threads get here together.
    static ReadProfiles profiles;
    return profiles;
}

}  // namespace

Result<Profile> load_profile(Store& db, const std::string& id)
{
    auto row = db.get_record_text(PROFILES_TABLE, id);
    if (!row) {
        return fail(row.error().message);
    }
    // A missing row and unreadable text both end as none, while a refused profile stays a Result
    // with its own message.
    auto read = *row ? read_profiles().read(id, **row) : std::nullopt;
    if (!read) {
        return fail("That profile doesn't exist.");
    }
    // This is the caller's own copy, so moving from it leaves the cache entry whole.
    return std::move(*read);
}

// Settings that are none add no line. live_refusal counts the `on_air` flags set here, so a new
// kind of change needs the right flag to be held back while live.
std::vector<ProfileChange> plan_profile(const Profile& p, const ObsState& obs, ActionHost& host,
                                        const AppRunning& running)
{
    std::vector<ProfileChange> plan;
    bool connected = obs.status == "connected";
    if (connected && p.scene && *p.scene != obs.current_scene) {
        plan.push_back({"obs", "Scene", obs.current_scene, *p.scene, true});
    }
    if (connected && p.transition && *p.transition != obs.transition) {
        plan.push_back({"obs", "Transition", obs.transition, *p.transition, false});
    }
    // The present visibility isn't looked up, so a source is listed with "-" and counts as on air
    // even if it is already as wanted.
    for (const auto& s : p.sources) {
        plan.push_back({"obs", format("{} in {}", s.source, s.scene), "-", s.visible ? "shown" : "hidden", true});
    }
    for (const auto& entry : p.inputs) {
        const json* input = find_input(obs, entry.name);
        if (input == nullptr) {
            continue;
        }
        if (entry.muted) {
            auto m = input->find("muted");
            // An input without a readable `muted` counts as on, and below one without a readable
            // `volume_db` counts as 0.0 dB.
            bool now = m != input->end() && m->is_boolean() && m->get<bool>();
            if (now != *entry.muted) {
                plan.push_back({"obs", format("{} (OBS)", entry.name), mute_word(now), mute_word(*entry.muted), true});
            }
        }
        if (entry.volume_db) {
            auto v = input->find("volume_db");
            double now = v != input->end() && v->is_number() ? v->get<double>() : 0.0;
            // Differences up to 0.5 dB are ignored: -12.4 against -12.0 adds no line, -12.6 does.
            if (std::fabs(now - *entry.volume_db) > 0.5) {
                plan.push_back({"obs", format("{} volume (OBS)", entry.name), format("{:.1} dB", now),
                                format("{:.1} dB", *entry.volume_db), true});
            }
        }
    }
    // Asked once and held here, as the pointers from find_device go into this vector.
    auto devices = host.audio_devices();
    for (const auto& entry : p.devices) {
        const json* d = find_device(devices, entry.id);
        if (d == nullptr) {
            plan.push_back({"audio", entry.name, "not connected", "skipped", false});
            continue;
        }
        // A change to an input endpoint counts as on air, one to an output doesn't. With json() as
        // the default, a `flow` of another type compares as unequal, where a text default would
        // make value() throw.
        bool input_flow = d->value("flow", json()) == "input";
        auto m = d->find("muted");
        // Unlike an OBS input, an endpoint without a readable `muted` or `volume` gets no line for
        // it, as there is nothing to compare with.
        if (entry.muted && m != d->end() && m->is_boolean() && m->get<bool>() != *entry.muted) {
            plan.push_back({"audio", entry.name, mute_word(m->get<bool>()), mute_word(*entry.muted), input_flow});
        }
        auto v = d->find("volume");
        if (entry.volume && v != d->end() && v->is_number()) {
            double now = v->get<double>();
            double want = *entry.volume;
            // Volumes are fractions shown as percent: 0.5 to 0.25 reads "50%" and "25%". The
            // tolerance also absorbs the rounding of the stored float.
            if (std::fabs(now - want) > 0.01) {
                plan.push_back({"audio", format("{} volume", entry.name), format("{:.0}%", now * 100.0),
                                format("{:.0}%", want * 100.0), input_flow});
            }
        }
    }
    if (p.launch_group) {
        plan.push_back({"apps", "Launch group", "-", *p.launch_group, false});
    }
    for (const auto& app : p.apps) {
        if (!running(app)) {
            plan.push_back({"apps", "Open app", "closed", app, false});
        }
    }
    return plan;
}

std::vector<ProfileChange> plan_profile(const Profile& profile, const ObsState& obs, ActionHost& host)
{
    return plan_profile(profile, obs, host, [&host](const std::string& app) { return host.app_running(app); });
}

std::vector<ProfileChange> plan_profile(const Profile& profile, ActionHost& host)
{
    return plan_profile(profile, host.obs_state(), host);
}

namespace {

// One OBS request of applying, with the line it adds on success. A source's
// visibility first asks for its item id: `find_item` holds that request.
struct ObsStep {
    std::string type;
    json data;
    std::string success;
    bool find_item = false;
    std::string scene;
    bool visible = false;
};

// The transition comes first so that the scene switch uses it, and the scene last, after levels
// and visibility are set. Just the scene is dropped when it is already current; the other steps
// are sent whatever OBS shows now.
std::vector<ObsStep> obs_steps(const Profile& p, const ObsState& obs)
{
    std::vector<ObsStep> steps;
    if (p.transition) {
        steps.push_back({"SetCurrentSceneTransition", json{{"transitionName", *p.transition}},
                         format("Transition {} {}", ARROW, *p.transition)});
    }
    for (const auto& entry : p.inputs) {
        if (entry.muted) {
            steps.push_back({"SetInputMute", json{{"inputName", entry.name}, {"inputMuted", *entry.muted}},
                             format("{} {}", entry.name, mute_word(*entry.muted))});
        }
        if (entry.volume_db) {
            steps.push_back({"SetInputVolume", json{{"inputName", entry.name}, {"inputVolumeDb", *entry.volume_db}},
                             format("{} {} {:.1} dB", entry.name, ARROW, *entry.volume_db)});
        }
    }
    for (const auto& s : p.sources) {
        // The success line is prepared here but earned by the second request, which needs the item
        // id this one returns.
        steps.push_back({"GetSceneItemId", json{{"sceneName", s.scene}, {"sourceName", s.source}},
                         format("{} {}", s.source, s.visible ? "shown" : "hidden"), true, s.scene, s.visible});
    }
    if (p.scene && *p.scene != obs.current_scene) {
        steps.push_back(
            {"SetCurrentProgramScene", json{{"sceneName", *p.scene}}, format("Scene {} {}", ARROW, *p.scene)});
    }
    return steps;
}

json enable_item(const ObsStep& step, const json& found)
{
    // contains() comes first, because operator[] on a const object must not be given a missing
    // key. Without an id the request carries null.
    json item_id = found.is_object() && found.contains("sceneItemId") ? found["sceneItemId"] : json();
    return json{{"sceneName", step.scene}, {"sceneItemId", item_id}, {"sceneItemEnabled", step.visible}};
}

// An empty text means that applying may go ahead. A profile with one source and a changed mute on
// an input endpoint counts as 2.
std::string live_refusal(const Profile& p, const ObsState& obs, ActionHost& host)
{
    // Opening apps is never on air, so whether they run doesn't count here
    // and no process is looked at.
    auto plan = plan_profile(p, obs, host, [](const std::string&) { return true; });
    std::size_t on_air = 0;
    for (const auto& c : plan) {
        on_air += c.on_air ? 1 : 0;
    }
    if (on_air == 0) {
        return {};
    }
    return format("You're live. Applying \"{}\" would change {} thing(s) viewers can see or hear. Confirm to go ahead.",
                  p.name, on_air);
}

bool has_obs_settings(const Profile& p)
{
    return p.scene || p.transition || !p.sources.empty() || !p.inputs.empty();
}

// One step of an application: whether it was done, and what to say of it.
// A step that wasn't done is shown after "⚠ ".
struct StepLine {
    bool done = false;
    std::string text;
};

StepLine done_line(std::string text)
{
    return StepLine{true, std::move(text)};
}

StepLine warning(std::string text)
{
    // Kept without the sign: shown_lines adds it in the text of an applied profile, while
    // nothing_applied quotes the bare words.
    return StepLine{false, std::move(text)};
}

template <typename T>
StepLine line_of(const Result<T>& result, std::string success)
{
    return result ? done_line(std::move(success)) : warning(result.error().message);
}

StepLine obs_skipped()
{
    return warning("OBS isn't connected, so OBS settings were skipped");
}

StepLine device_skipped(const DeviceSet& d)
{
    return warning(d.name + " isn't connected, skipped");
}

std::vector<std::string> shown_lines(const std::vector<StepLine>& lines)
{
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
        out.push_back(line.done ? line.text : WARN + line.text);
    }
    return out;
}

// The failure of a profile of which nothing applied, or none.
std::optional<std::string> nothing_applied(const Profile& p, const std::vector<StepLine>& lines)
{
    // No lines means there was nothing to do, as for a profile whose one setting is a scene that
    // is already current. That is a success.
    if (lines.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> failures;
    for (const auto& line : lines) {
        if (line.done) {
            return std::nullopt;
        }
        failures.push_back(line.text);
    }
    return format("Couldn't apply \"{}\": {}", p.name, join(failures, DOT));
}

}  // namespace

// `id`, `applied` and `keep` are taken by value, so the coroutine frame owns them across its
// awaits; `host` and `db` are plain references.
boost::asio::awaitable<Result<std::string>> apply_saved_profile(ActionHost& host, Store& db, std::string id,
                                                                bool allow_live, ProfileApplied applied,
                                                                std::shared_ptr<void> keep)
{
    // Every local is made here, before any return: g++ 12's coroutine frames
    // mishandle objects made after an early return.
    Result<Profile> loaded = load_profile(db, id);
    // One copy serves the whole run: the live check, the connection check and the steps go by it,
    // even if OBS changes while a request is awaited.
    const ObsState obs = host.obs_state();
    std::string refusal;
    std::vector<StepLine> lines;
    std::vector<ObsStep> steps;
    std::vector<json> devices;
    Result<json> reply = json();
    Result<void> set = ok();
    Result<std::string> text = std::string();
    std::set<std::string> running;
    std::optional<std::string> failed;
    (void)keep;

    if (!loaded) {
        co_return fail(loaded.error());
    }
    const Profile& p = *loaded;
    // Decided before the first request, so a refusal leaves OBS, audio and apps untouched.
    if (!allow_live && (obs.streaming || obs.recording)) {
        refusal = live_refusal(p, obs, host);
        if (!refusal.empty()) {
            co_return fail(std::move(refusal));
        }
    }

    if (obs.status != "connected") {
        // One line stands for the whole OBS part, and the steps for audio and apps still run.
        if (has_obs_settings(p)) {
            lines.push_back(obs_skipped());
        }
    } else {
        steps = obs_steps(p, obs);
        for (const auto& step : steps) {
            reply = co_await host.obs_request(step.type, step.data);
            // The second request overwrites `reply`, so the line tells the result of whichever
            // came last. If the lookup fails, its refusal is shown and no visibility is sent.
            if (reply && step.find_item) {
                std::string enable_type = "SetSceneItemEnabled";
                json enable_data = enable_item(step, *reply);
                reply = co_await host.obs_request(std::move(enable_type), std::move(enable_data));
            }
            lines.push_back(line_of(reply, step.success));
        }
    }

    if (!p.devices.empty()) {
        // Asked after the OBS requests were awaited, so an endpoint that went away meanwhile is
        // skipped.
        devices = host.audio_devices();
        for (const auto& entry : p.devices) {
            if (find_device(devices, entry.id) == nullptr) {
                lines.push_back(device_skipped(entry));
                continue;
            }
            set = host.set_audio_device(entry.id, entry.volume, entry.muted);
            lines.push_back(line_of(set, entry.name + " set"));
        }
    }

    if (p.launch_group) {
        text = co_await host.launch_group(*p.launch_group);
        lines.push_back(text ? done_line(*text) : warning(text.error().message));
    }
    // One fresh look for all the apps, after the launch group started its own.
    if (!p.apps.empty()) {
        running = co_await host.apps_running_now(p.apps);
    }
    for (const auto& app : p.apps) {
        if (running.count(app) > 0) {
            continue;
        }
        text = co_await host.launch_app(app);
        lines.push_back(text ? done_line(*text) : warning(text.error().message));
        // After a failed start the id stays out of `running`, so a second listing of it tries
        // again.
        if (text) {
            running.insert(app);  // an id listed twice starts once
        }
    }

    failed = nothing_applied(p, lines);
    if (failed) {
        co_return fail(std::move(*failed));
    }
    // Reached with failed steps among the lines too, as long as one was done.
    applied(p);
    co_return p.name + ": " + join(shown_lines(lines), DOT);
}

}  // namespace vantore
