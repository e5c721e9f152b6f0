#include "studio_engine/libobs_tests/libobs_harness.h"
