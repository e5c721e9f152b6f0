/*
 * Loads the NVIDIA management library with dlopen, so the program has no link-time need of it, and
 * wraps its C calls. Loading fills a table of function pointers, starts the library, and gives an
 * object only when the required symbols were found and the start succeeded; the reading methods
 * therefore call through the table without null checks. A device handle comes from the library by
 * index and is passed back to the readers, which turn a non-zero status into an empty result. The
 * destructor stops the library before unloading it, so no handle may be used after that.
 */
#include "sysmon/nvml.h"

#include "sysmon/proc_readers.h"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <string_view>

namespace vantore::sysmon {

namespace {

// The library's calls return 0 on success.
using Status = int;
using Device = void*;

// The library writes into this struct through a pointer, so the order and width of the fields must
// match its C declaration. The same holds for the two structs below.
struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};

struct MemoryInfo {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

// The PCI information of versions 2 and 3 of the call (same layout).
struct PciInfo {
    // Fields that nobody here reads must stay: they keep the later offsets right and give the
    // library room for its whole write.
    char bus_id_legacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pci_device_id;  // device id << 16 | vendor id
    unsigned int pci_subsystem_id;
    char bus_id[32];
};

constexpr unsigned int TEMPERATURE_GPU = 0;
constexpr unsigned int NAME_BUFFER = 96;

}  // namespace

struct Nvml::Api {
    Status (*init)() = nullptr;
    Status (*shutdown)() = nullptr;
    Status (*count)(unsigned int*) = nullptr;
    Status (*handle_by_index)(unsigned int, Device*) = nullptr;
    Status (*pci)(Device, PciInfo*) = nullptr;
    Status (*temperature)(Device, unsigned int, unsigned int*) = nullptr;
    Status (*utilization)(Device, Utilization*) = nullptr;
    Status (*memory)(Device, MemoryInfo*) = nullptr;
    Status (*name)(Device, char*, unsigned int) = nullptr;
};

// F is deduced from the slot, so the address gets the signature declared in Api; dlsym can't check
// that it fits. A missing symbol leaves the slot null.
template <typename F>
static bool resolve(void* handle, const char* symbol, F& slot)
{
    void* p = dlsym(handle, symbol);
    slot = reinterpret_cast<F>(p);  // NOLINT: the one way to call into a loaded library
    return p != nullptr;
}

std::unique_ptr<Nvml> Nvml::load(const std::string& library)
{
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return nullptr;
    }
    auto api = std::make_unique<Api>();
    // The chain stops at the first missing symbol. For the PCI call a failed v3 lookup is followed
    // by v2 into the same slot.
    bool complete = resolve(handle, "nvmlInit_v2", api->init) && resolve(handle, "nvmlDeviceGetCount_v2", api->count) &&
                    resolve(handle, "nvmlDeviceGetHandleByIndex_v2", api->handle_by_index) &&
                    (resolve(handle, "nvmlDeviceGetPciInfo_v3", api->pci) ||
                     resolve(handle, "nvmlDeviceGetPciInfo_v2", api->pci)) &&
                    resolve(handle, "nvmlDeviceGetTemperature", api->temperature) &&
                    resolve(handle, "nvmlDeviceGetUtilizationRates", api->utilization) &&
                    resolve(handle, "nvmlDeviceGetMemoryInfo", api->memory) &&
                    resolve(handle, "nvmlDeviceGetName", api->name);
    resolve(handle, "nvmlShutdown", api->shutdown);  // optional
    // The start is tried only with a complete table, so a null init is never called.
    if (!complete || api->init() != 0) {
        dlclose(handle);
        return nullptr;
    }
    // The constructor is private, which std::make_unique can't reach.
    std::unique_ptr<Nvml> nvml(new Nvml());
    nvml->m_handle = handle;
    nvml->m_api = std::move(api);
    return nvml;
}

Nvml::~Nvml()
{
    // The shutdown code lives in the library, so it has to run before dlclose unmaps it.
    if (m_api && m_api->shutdown != nullptr) {
        m_api->shutdown();
    }
    if (m_handle != nullptr) {
        dlclose(m_handle);
    }
}

unsigned int Nvml::device_count()
{
    unsigned int count = 0;
    if (m_api->count(&count) != 0) {
        return 0;
    }
    return count;
}

std::optional<void*> Nvml::device(unsigned int index)
{
    Device device = nullptr;
    if (m_api->handle_by_index(index, &device) != 0 || device == nullptr) {
        return std::nullopt;
    }
    return device;
}

std::optional<Nvml::Pci> Nvml::pci(void* device)
{
    PciInfo info{};
    if (m_api->pci(device, &info) != 0) {
        return std::nullopt;
    }
    Pci pci;
    pci.domain = info.domain;
    pci.bus = info.bus;
    pci.device = info.device;
    // The low half is the vendor and the high half the device: 0x12345678 gives vendor 0x5678 and
    // device 0x1234.
    pci.vendor_id = static_cast<std::uint16_t>(info.pci_device_id & 0xFFFFU);
    pci.device_id = static_cast<std::uint16_t>(info.pci_device_id >> 16U);
    return pci;
}

std::optional<float> Nvml::temperature(void* device)
{
    unsigned int t = 0;
    if (m_api->temperature(device, TEMPERATURE_GPU, &t) != 0) {
        return std::nullopt;
    }
    return static_cast<float>(t);
}

std::optional<float> Nvml::utilization(void* device)
{
    Utilization u{};
    if (m_api->utilization(device, &u) != 0) {
        return std::nullopt;
    }
    return static_cast<float>(u.gpu);
}

std::optional<Nvml::Memory> Nvml::memory(void* device)
{
    MemoryInfo m{};
    if (m_api->memory(device, &m) != 0) {
        return std::nullopt;
    }
    return Memory{m.total, m.used};
}

std::optional<std::string> Nvml::name(void* device)
{
    std::array<char, NAME_BUFFER> buffer{};
    if (m_api->name(device, buffer.data(), NAME_BUFFER) != 0) {
        return std::nullopt;
    }
    // strnlen stops at the buffer's end, so a name without a terminator is not read past it.
    std::string_view text(buffer.data(), strnlen(buffer.data(), buffer.size()));
    if (!is_utf8(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace vantore::sysmon
