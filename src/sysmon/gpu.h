#pragma once

// The PC's GPU: the DRM cards under /sys and the GPUs of the NVIDIA library,
// matched by their PCI address; one of them is chosen at start and every
// figure of the sample comes from that one device.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantore::sysmon {

namespace fs = std::filesystem;

class Nvml;

// Where a device sits on the PCI bus: domain, bus, device and function.
struct PciAddress {
    std::uint32_t domain = 0;
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t function = 0;
    bool operator==(const PciAddress&) const = default;
};
// "0000:01:00.0" (sysfs) or "00000000:01:00.0" (the NVIDIA library).
std::optional<PciAddress> parse_pci_address(std::string_view text);

// A DRM card on a PCI device, as sysfs shows it at start.
struct GpuCard {
    fs::path device;  // /sys/class/drm/cardN/device
    std::optional<PciAddress> address;
    std::uint16_t vendor_id = 0;
    std::uint16_t device_id = 0;
    std::optional<std::uint64_t> vram_total;
    // Memory of its own (a discrete card), by what its driver shows: every
    // NVIDIA card; an AMD card whose driver names its memory chips (an APU
    // shows a carve-out of the system's memory as VRAM, without chips); an
    // Intel GPU off the root bus (the built-in one sits at 00:02.0).
    bool own_memory = false;
};
// The cards in card number order; a card without a PCI device (a firmware
// frame buffer, a virtual display) is no GPU and left out.
std::vector<GpuCard> list_gpu_cards(const fs::path& root);

// What the PCI ID database says of a device: the vendor's and the device's
// names as written there.
struct PciNames {
    std::optional<std::string> vendor;
    std::optional<std::string> device;
};
PciNames pci_names(const fs::path& pci_ids, std::uint16_t vendor_id, std::uint16_t device_id);
// The database's short name: the last bracketed part when the name ends in
// one ("Rembrandt [Radeon 680M]" gives "Radeon 680M"), else the whole name.
std::string short_pci_name(std::string_view name);
// The PCI ID database under `root`: Debian's place, then hwdata's.
fs::path pci_ids_file(const fs::path& root);

// The chosen GPU.
struct ChosenGpu {
    std::string name;
    std::optional<GpuCard> card;  // none: a GPU of the NVIDIA library alone
    std::optional<void*> nvml_device;  // the library's handle of the same device
};

// Chooses the GPU among the DRM cards and the library's GPUs (`nvml` may be
// null): the one with the most VRAM when VRAM is known for all of them (the
// library counts as knowing), else the one with memory of its own (the most
// known VRAM among several), else the first; the first wins a tie. None when
// the PC has no GPU.
std::optional<ChosenGpu> choose_gpu(const fs::path& root, Nvml* nvml);

// What the chosen GPU reports now; each figure is absent when its source
// gave none. The library's temperature wins over the card's own sensor; its
// load and memory fill what the card doesn't report.
struct GpuReading {
    std::optional<float> busy;  // percent
    std::optional<std::uint64_t> vram_used;
    std::optional<std::uint64_t> vram_total;
    std::optional<float> temp;  // °C
};
GpuReading read_gpu(const ChosenGpu& gpu, Nvml* nvml);

}  // namespace vantore::sysmon
