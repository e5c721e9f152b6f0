/* A stand-in for the NVIDIA management library. It manages FAKE_NVML_COUNT
   GPUs (1 when unset, at most 2); each call answers from an environment
   variable of the GPU it is asked about and fails (status 999) when that is
   unset: FAKE_NVML_<FIELD> for the first GPU, FAKE_NVML1_<FIELD> for the
   second. FAKE_NVML_INIT=fail, FAKE_NVML_DEVICE=fail (no handle for any GPU),
   and per GPU: TEMP, UTIL, MEM ("total,used"), NAME, BUS ("0000:01:00.0"),
   PCI_ID ("10de:2504"). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    unsigned int gpu;
    unsigned int memory;
} fake_utilization;

typedef struct {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
} fake_memory;

typedef struct {
    char bus_id_legacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pci_device_id;
    unsigned int pci_subsystem_id;
    char bus_id[32];
} fake_pci_info;

static const int FAILED = 999;
static int device_tokens[2];

static unsigned int count(void)
{
    const char* v = getenv("FAKE_NVML_COUNT");
    unsigned int n = v != NULL ? (unsigned int)strtoul(v, NULL, 10) : 1;
    return n > 2 ? 2 : n;
}

/* The index of a handle this library gave, or -1. */
static int index_of(void* device)
{
    for (unsigned int i = 0; i < count(); ++i) {
        if (device == &device_tokens[i]) {
            return (int)i;
        }
    }
    return -1;
}

/* The variable of one GPU's field, NULL when unset, "fail" or no such GPU. */
static const char* var(void* device, const char* field)
{
    char name[64];
    int index = index_of(device);
    if (index < 0) {
        return NULL;
    }
    if (index == 0) {
        snprintf(name, sizeof name, "FAKE_NVML_%s", field);
    } else {
        snprintf(name, sizeof name, "FAKE_NVML%d_%s", index, field);
    }
    const char* v = getenv(name);
    return (v != NULL && strcmp(v, "fail") != 0) ? v : NULL;
}

int nvmlInit_v2(void)
{
    const char* v = getenv("FAKE_NVML_INIT");
    return (v != NULL && strcmp(v, "fail") == 0) ? FAILED : 0;
}

int nvmlShutdown(void)
{
    return 0;
}

int nvmlDeviceGetCount_v2(unsigned int* n)
{
    *n = count();
    return 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device)
{
    const char* v = getenv("FAKE_NVML_DEVICE");
    if (index >= count() || (v != NULL && strcmp(v, "fail") == 0)) {
        return FAILED;
    }
    *device = &device_tokens[index];
    return 0;
}

int nvmlDeviceGetPciInfo_v3(void* device, fake_pci_info* info)
{
    const char* bus = var(device, "BUS");
    const char* id = var(device, "PCI_ID");
    unsigned int domain = 0, bus_number = 0, slot = 0, function = 0, vendor_id = 0, device_id = 0;
    if (bus == NULL || sscanf(bus, "%x:%x:%x.%x", &domain, &bus_number, &slot, &function) != 4) {
        return FAILED;
    }
    if (id != NULL && sscanf(id, "%x:%x", &vendor_id, &device_id) != 2) {
        return FAILED;
    }
    memset(info, 0, sizeof *info);
    snprintf(info->bus_id_legacy, sizeof info->bus_id_legacy, "%04x:%02x:%02x.0", domain, bus_number, slot);
    snprintf(info->bus_id, sizeof info->bus_id, "%08x:%02x:%02x.0", domain, bus_number, slot);
    info->domain = domain;
    info->bus = bus_number;
    info->device = slot;
    info->pci_device_id = (device_id << 16) | vendor_id;
    return 0;
}

int nvmlDeviceGetTemperature(void* device, unsigned int sensor, unsigned int* temp)
{
    const char* v = var(device, "TEMP");
    if (sensor != 0 || v == NULL) {
        return FAILED;
    }
    *temp = (unsigned int)strtoul(v, NULL, 10);
    return 0;
}

int nvmlDeviceGetUtilizationRates(void* device, fake_utilization* u)
{
    const char* v = var(device, "UTIL");
    if (v == NULL) {
        return FAILED;
    }
    u->gpu = (unsigned int)strtoul(v, NULL, 10);
    u->memory = 0;
    return 0;
}

int nvmlDeviceGetMemoryInfo(void* device, fake_memory* m)
{
    const char* v = var(device, "MEM");
    unsigned long long total = 0;
    unsigned long long used = 0;
    if (v == NULL || sscanf(v, "%llu,%llu", &total, &used) != 2) {
        return FAILED;
    }
    m->total = total;
    m->used = used;
    m->free = total - used;
    return 0;
}

int nvmlDeviceGetName(void* device, char* name, unsigned int length)
{
    const char* v = var(device, "NAME");
    if (v == NULL || length == 0) {
        return FAILED;
    }
    strncpy(name, v, length - 1);
    name[length - 1] = '\0';
    return 0;
}
