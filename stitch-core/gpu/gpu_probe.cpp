/*
 * Answers "cpu" without probing; gpu_vulkan.cpp also defines probe_gpu, so a program links only
 * one.
 */
#include "gpu/gpu_probe.h"

std::string probe_gpu() { return "cpu"; }
