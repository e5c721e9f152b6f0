#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantore::sysmon {

// The NVIDIA management library, loaded at run time when the driver ships it.
// Absent when the file is missing, lacks one of the calls used, or does not
// start; each read yields none when its call fails.
class Nvml {
public:
    static constexpr const char* DEFAULT_LIBRARY = "libnvidia-ml.so.1";

    static std::unique_ptr<Nvml> load(const std::string& library = DEFAULT_LIBRARY);
    ~Nvml();
    Nvml(const Nvml&) = delete;
    Nvml& operator=(const Nvml&) = delete;

    struct Memory {
        std::uint64_t total = 0;
        std::uint64_t used = 0;
    };

    // Where a GPU sits on the PCI bus, and what it is.
    struct Pci {
        std::uint32_t domain = 0;
        std::uint32_t bus = 0;
        std::uint32_t device = 0;
        std::uint16_t vendor_id = 0;
        std::uint16_t device_id = 0;
    };

    // The number of GPUs the library manages; 0 when it cannot tell.
    unsigned int device_count();
    // The GPU of that index, or none when the library cannot give it.
    std::optional<void*> device(unsigned int index);
    std::optional<Pci> pci(void* device);
    std::optional<float> temperature(void* device);  // whole °C of the GPU sensor
    std::optional<float> utilization(void* device);  // percent
    std::optional<Memory> memory(void* device);
    std::optional<std::string> name(void* device);

private:
    Nvml() = default;
    struct Api;
    void* m_handle = nullptr;
    std::unique_ptr<Api> m_api;
};

}  // namespace vantore::sysmon
