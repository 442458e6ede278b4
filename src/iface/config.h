// Configuration strings: conversion, defaults, limits and derived values.
#pragma once

#include <cstdint>

// The five configuration items, converted and limited, in index order.
struct configvalues {
    uint32_t bitrate;
    int32_t depth;
    int32_t fectype;
    uint32_t tunelen;
    uint32_t prelen;
};

enum class direction { modulator, demodulator };

// Unsigned conversion with automatic base, sign and saturation at
// 4294967295. A null string is not converted (the caller picks the default).
uint32_t configvalue(const char *text);
configvalues readconfig(const char *const *params, direction dir);

// bitrate * F, F the float nearest 16/15, in double precision.
double fsintof(uint32_t bitrate);
int preferredsamprate(uint32_t bitrate);
uint32_t bufsizefor(uint32_t samprate, uint32_t bitrate);
// Whether an init accepts this host rate (see minsamprate, maxsamprate).
bool samprateok(uint32_t samprate);
