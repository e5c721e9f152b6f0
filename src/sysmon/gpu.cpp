/*
 * Finds the machine's GPUs, settles on one and samples it. Candidates come from the kernel's DRM
 * cards below the given root and from the NVML library when there is one; both views of one GPU
 * are joined by PCI address before the choice is made and named from the PCI ID database. The
 * result carries the card's folder and the library's device handle, and each later reading uses
 * both: kernel files first, then the library for load and memory still unknown, while a valid
 * library temperature wins.
 */
#include "sysmon/gpu.h"

#include "sysmon/nvml.h"
#include "sysmon/proc_readers.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace vantore::sysmon {

namespace {

constexpr std::uint16_t VENDOR_AMD = 0x1002;
constexpr std::uint16_t VENDOR_INTEL = 0x8086;
constexpr std::uint16_t VENDOR_NVIDIA = 0x10de;

// The result is a view into the argument, so the text behind it must outlive it.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Accepts a field only when all of it is hex digits: "1f" gives 31, while "1g" and "0x1f" give
// none. Callers pass at most 8 digits, which always fit 32 bits.
std::optional<std::uint32_t> hex_field(std::string_view s, std::size_t digits_at_most)
{
    if (s.empty() || s.size() > digits_at_most) {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

std::optional<std::uint16_t> read_id(const fs::path& file)
{
    auto text = read_text(file);
    if (!text) {
        return std::nullopt;
    }
    auto v = parse_hex32(*text);
    // Larger values are refused because the cast would cut them down to another id: 0x110DE would
    // turn into 0x10DE.
    if (!v || *v > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*v);
}

// The card's PCI address: the kernel's PCI_SLOT_NAME, else the name of the
// folder the device link points to.
std::optional<PciAddress> card_address(const fs::path& device)
{
    // A slot name line settles the answer even when it doesn't parse; the folder name is tried
    // only when no such line is found.
    if (auto uevent = read_text(device / "uevent")) {
        std::string_view rest(*uevent);
        constexpr std::string_view KEY = "PCI_SLOT_NAME=";
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            if (line.starts_with(KEY)) {
                return parse_pci_address(line.substr(KEY.size()));
            }
            if (end == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(end + 1);
        }
    }
    std::error_code ec;
    // Resolves the link to the real device folder, whose last part is an address such as
    // 0000:01:00.0. With the error code, a missing device gives none instead of throwing.
    fs::path target = fs::canonical(device, ec);
    if (ec) {
        return std::nullopt;
    }
    return parse_pci_address(target.filename().string());
}

bool has_text(const fs::path& file)
{
    auto text = read_text(file);
    return text && !trim(*text).empty();
}

// One GPU as the kernel, the library or both see it. `card` is empty for a GPU only the library
// reports, and `nvml_device` for one only the kernel reports.
struct Candidate {
    std::optional<GpuCard> card;
    std::optional<void*> nvml_device;
    std::optional<Nvml::Pci> nvml_pci;
    std::optional<std::uint64_t> vram_total;
    bool own_memory = false;
};

// The index of the chosen candidate; see choose_gpu.
std::size_t pick(const std::vector<Candidate>& candidates)
{
    // Returns candidates.size() when nothing counts, which callers must check before indexing. An
    // unknown total competes as 0, and on a tie the earlier candidate stays.
    auto most_vram = [&](auto&& counts) {
        std::size_t best = candidates.size();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (!counts(candidates[i])) {
                continue;
            }
            if (best == candidates.size() ||
                candidates[i].vram_total.value_or(0) > candidates[best].vram_total.value_or(0)) {
                best = i;
            }
        }
        return best;
    };
    // Totals decide only when every candidate has one. Otherwise a GPU with its own memory but no
    // figure would lose to an integrated one reporting 512 MiB; here the former wins by
    // `own_memory`. With no such GPU the first is taken, so the list must not be empty.
    bool all_known =
        std::all_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.vram_total.has_value(); });
    if (all_known) {
        return most_vram([](const Candidate&) { return true; });
    }
    std::size_t discrete = most_vram([](const Candidate& c) { return c.own_memory; });
    return discrete < candidates.size() ? discrete : 0;
}

std::string hex4(std::uint16_t v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(v));
    return text;
}

// The name shown for the GPU: the model from the PCI ID database, else the
// library's name, else the vendor's short name, else the bare PCI ids.
std::string gpu_name(const fs::path& root, const Candidate& c, Nvml* nvml)
{
    std::optional<std::pair<std::uint16_t, std::uint16_t>> ids;
    // The kernel's ids come first. A vendor id of 0 from the library counts as unknown, so it is
    // neither looked up nor shown.
    if (c.card) {
        ids = std::make_pair(c.card->vendor_id, c.card->device_id);
    } else if (c.nvml_pci && c.nvml_pci->vendor_id != 0) {
        ids = std::make_pair(c.nvml_pci->vendor_id, c.nvml_pci->device_id);
    }
    PciNames names;
    if (ids) {
        names = pci_names(pci_ids_file(root), ids->first, ids->second);
        if (names.device) {
            std::string model = short_pci_name(*names.device);
            if (!model.empty()) {
                return model;
            }
        }
    }
    if (c.nvml_device && nvml != nullptr) {
        if (auto n = nvml->name(*c.nvml_device); n && !trim(*n).empty()) {
            return std::string(trim(*n));
        }
    }
    // Reached with a vendor alone when the database knows the vendor but doesn't list the device.
    if (names.vendor) {
        std::string vendor = short_pci_name(*names.vendor);
        if (!vendor.empty()) {
            return vendor + " GPU";
        }
    }
    if (ids) {
        return "GPU " + hex4(ids->first) + ":" + hex4(ids->second);
    }
    return "NVIDIA GPU";  // a GPU of the library that tells neither its ids nor its name
}

}  // namespace

std::optional<PciAddress> parse_pci_address(std::string_view text)
{
    text = trim(text);
    // domain:bus:device.function
    auto first = text.find(':');
    // A missing separator passes npos on to the single check below. Searching from npos + 1 would
    // wrap to 0 and start over at the beginning.
    auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    auto dot = second == std::string_view::npos ? second : text.find('.', second + 1);
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    auto domain = hex_field(text.substr(0, first), 8);
    auto bus = hex_field(text.substr(first + 1, second - first - 1), 2);
    auto device = hex_field(text.substr(second + 1, dot - second - 1), 2);
    auto function = hex_field(text.substr(dot + 1), 1);
    // PCI has 32 devices to a bus and 8 functions to a device, fewer than the hex digits allow.
    // "0000:01:00.0" gives domain 0, bus 1, device 0, function 0; device "20" is refused.
    if (!domain || !bus || !device || !function || *device > 0x1F || *function > 7) {
        return std::nullopt;
    }
    return PciAddress{*domain, *bus, *device, *function};
}

std::vector<GpuCard> list_gpu_cards(const fs::path& root)
{
    std::vector<GpuCard> out;
    for (const auto& [n, dir] : numbered_entries(under(root, "/sys/class/drm"), "card")) {
        fs::path device = dir / "device";
        auto vendor = read_id(device / "vendor");
        auto id = read_id(device / "device");
        if (!vendor || !id) {
            continue;
        }
        GpuCard card;
        card.device = device;
        card.address = card_address(device);
        card.vendor_id = *vendor;
        card.device_id = *id;
        // Zero is left as unknown, so that it doesn't pass for a real total in pick and the
        // library can still supply one.
        if (auto v = read_integer(device / "mem_info_vram_total"); v && *v > 0) {
            card.vram_total = static_cast<std::uint64_t>(*v);
        }
        // Decides whether the card counts as discrete when totals can't be compared. AMD cards
        // need a non-empty memory vendor file, Intel cards a known address off bus 0; other
        // vendors stay false.
        switch (*vendor) {
        case VENDOR_NVIDIA:
            card.own_memory = true;
            break;
        case VENDOR_AMD:
            card.own_memory = has_text(device / "mem_info_vram_vendor");
            break;
        case VENDOR_INTEL:
            card.own_memory = card.address && card.address->bus != 0;
            break;
        default:
            break;
        }
        out.push_back(std::move(card));
    }
    return out;
}

// Prefers the text in the last brackets when the name ends with them: "Chip [Model X]" becomes
// "Model X". Empty brackets leave the whole name.
std::string short_pci_name(std::string_view name)
{
    name = trim(name);
    if (name.ends_with(']')) {
        auto open = name.rfind('[');
        if (open != std::string_view::npos) {
            // The 2 takes off both brackets: for "Chip [Model X]", size 14 and open 5 leave 7
            // characters.
            std::string_view inside = trim(name.substr(open + 1, name.size() - open - 2));
            if (!inside.empty()) {
                return utf8_text(inside);
            }
        }
    }
    return utf8_text(name);
}

fs::path pci_ids_file(const fs::path& root)
{
    fs::path debian = under(root, "/usr/share/misc/pci.ids");
    std::error_code ec;
    if (fs::is_regular_file(debian, ec)) {
        return debian;
    }
    // Returned without a check. If this file is missing too, pci_names yields no names and
    // gpu_name moves on to its other sources.
    return under(root, "/usr/share/hwdata/pci.ids");
}

// Reads the file once in two phases: up to the wanted vendor's line, then through the indented
// lines below it. An unlisted device still leaves the vendor filled in.
PciNames pci_names(const fs::path& pci_ids, std::uint16_t vendor_id, std::uint16_t device_id)
{
    PciNames out;
    std::ifstream in(pci_ids);
    std::string line;
    while (in && std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (!out.vendor) {
            // A vendor line starts in the first column: "1002  Advanced Micro Devices, Inc. [AMD/ATI]".
            if (line.starts_with("C ")) {
                break;  // the device classes follow the vendors
            }
            // An unreadable id gives an empty optional, which never equals a number, so malformed
            // lines are passed over.
            if (line[0] == '\t' || line.size() < 6 || hex_field(std::string_view(line).substr(0, 4), 4) != vendor_id) {
                continue;
            }
            out.vendor = std::string(trim(std::string_view(line).substr(4)));
            continue;
        }
        if (line[0] != '\t') {
            break;  // the next vendor: the device isn't listed
        }
        if (line.size() < 6 || line[1] == '\t') {
            continue;  // a subsystem line
        }
        // The id follows one tab, in columns 1 to 4, and the name starts at column 5.
        if (hex_field(std::string_view(line).substr(1, 4), 4) == device_id) {
            out.device = std::string(trim(std::string_view(line).substr(5)));
            break;
        }
    }
    return out;
}

std::optional<ChosenGpu> choose_gpu(const fs::path& root, Nvml* nvml)
{
    std::vector<Candidate> candidates;
    for (auto& card : list_gpu_cards(root)) {
        Candidate c;
        c.vram_total = card.vram_total;
        c.own_memory = card.own_memory;
        // The two figures above are copied first because the card is moved from here.
        c.card = std::move(card);
        candidates.push_back(std::move(c));
    }
    if (nvml != nullptr) {
        unsigned int count = nvml->device_count();
        for (unsigned int i = 0; i < count; ++i) {
            auto device = nvml->device(i);
            if (!device) {
                continue;
            }
            auto pci = nvml->pci(*device);
            // The library's figures belong to the card at the same address
            // only; a GPU it manages without a DRM card is one of its own.
            Candidate* same = nullptr;
            if (pci) {
                PciAddress at{pci->domain, pci->bus, pci->device, 0};
                for (auto& c : candidates) {
                    // The function number isn't compared. A card that already has a library device
                    // is passed over, so two devices are never merged into one candidate.
                    if (c.card && !c.nvml_device && c.card->address && c.card->address->domain == at.domain &&
                        c.card->address->bus == at.bus && c.card->address->device == at.device) {
                        same = &c;
                        break;
                    }
                }
            }
            if (same == nullptr) {
                candidates.emplace_back();
                // Taken after the append, which may move the whole vector and would leave an older
                // pointer dangling.
                same = &candidates.back();
            }
            same->nvml_device = device;
            same->nvml_pci = pci;
            same->own_memory = true;
            // A positive library total replaces the kernel's; a failed or zero answer keeps what
            // was known.
            if (auto memory = nvml->memory(*device); memory && memory->total > 0) {
                same->vram_total = memory->total;
            }
        }
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    const Candidate& chosen = candidates[pick(candidates)];
    ChosenGpu gpu;
    gpu.name = gpu_name(root, chosen, nvml);
    gpu.card = chosen.card;
    gpu.nvml_device = chosen.nvml_device;
    return gpu;
}

GpuReading read_gpu(const ChosenGpu& gpu, Nvml* nvml)
{
    GpuReading now;
    if (gpu.card) {
        const fs::path& device = gpu.card->device;
        if (auto busy = read_integer(device / "gpu_busy_percent"); busy && *busy >= 0) {
            now.busy = static_cast<float>(std::min<std::int64_t>(*busy, 100));
        }
        if (auto used = read_integer(device / "mem_info_vram_used"); used && *used >= 0) {
            now.vram_used = static_cast<std::uint64_t>(*used);
        }
        // Only the first hwmon entry is tried, even when its temperature is missing or out of
        // range.
        for (const auto& [n, dir] : numbered_entries(device / "hwmon", "hwmon")) {
            auto t = read_millidegrees(dir / "temp1_input");
            if (t && temperature_in_range(*t)) {
                now.temp = *t;
            }
            break;
        }
        // This is the total from when the card was listed, not a fresh read. A total that only the
        // library knew isn't stored in the card, so it is asked for again below.
        now.vram_total = gpu.card->vram_total;
    }
    if (gpu.nvml_device && nvml != nullptr) {
        void* device = *gpu.nvml_device;
        // Unlike load and memory, this replaces a value already read from hwmon; an answer out of
        // range leaves that value in place.
        if (auto t = nvml->temperature(device); t && temperature_in_range(*t)) {
            now.temp = *t;
        }
        if (!now.busy) {
            if (auto u = nvml->utilization(device); u && *u >= 0.0F) {
                now.busy = std::min(*u, 100.0F);
            }
        }
        // Used and total are filled separately, so a kernel figure for one can stand beside a
        // library figure for the other.
        if (auto m = nvml->memory(device)) {
            if (!now.vram_used) {
                now.vram_used = m->used;
            }
            if (!now.vram_total && m->total > 0) {
                now.vram_total = m->total;
            }
        }
    }
    return now;
}

}  // namespace vantore::sysmon
