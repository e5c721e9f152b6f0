/* A stand-in for the NVIDIA management library. Each call answers from an
   environment variable and fails (status 999) when it is unset:
   FAKE_NVML_INIT=fail, FAKE_NVML_DEVICE=fail, FAKE_NVML_TEMP, FAKE_NVML_UTIL,
   FAKE_NVML_MEM ("total,used"), FAKE_NVML_NAME. */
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

static const int FAILED = 999;
static int device_token = 42;

static const char* var(const char* name)
{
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

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device)
{
    const char* v = getenv("FAKE_NVML_DEVICE");
    if (index != 0 || (v != NULL && strcmp(v, "fail") == 0)) {
        return FAILED;
    }
    *device = &device_token;
    return 0;
}

int nvmlDeviceGetTemperature(void* device, unsigned int sensor, unsigned int* temp)
{
    const char* v = var("FAKE_NVML_TEMP");
    if (device != &device_token || sensor != 0 || v == NULL) {
        return FAILED;
    }
    *temp = (unsigned int)strtoul(v, NULL, 10);
    return 0;
}

int nvmlDeviceGetUtilizationRates(void* device, fake_utilization* u)
{
    const char* v = var("FAKE_NVML_UTIL");
    if (device != &device_token || v == NULL) {
        return FAILED;
    }
    u->gpu = (unsigned int)strtoul(v, NULL, 10);
    u->memory = 0;
    return 0;
}

int nvmlDeviceGetMemoryInfo(void* device, fake_memory* m)
{
    const char* v = var("FAKE_NVML_MEM");
    unsigned long long total = 0;
    unsigned long long used = 0;
    if (device != &device_token || v == NULL || sscanf(v, "%llu,%llu", &total, &used) != 2) {
        return FAILED;
    }
    m->total = total;
    m->used = used;
    m->free = total - used;
    return 0;
}

int nvmlDeviceGetName(void* device, char* name, unsigned int length)
{
    const char* v = var("FAKE_NVML_NAME");
    if (device != &device_token || v == NULL || length == 0) {
        return FAILED;
    }
    strncpy(name, v, length - 1);
    name[length - 1] = '\0';
    return 0;
}
