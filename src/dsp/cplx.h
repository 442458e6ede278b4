// Complex sample of the internal signal: two 32-bit floats, real part first.
#pragma once

struct cplx {
    float re;
    float im;
};
