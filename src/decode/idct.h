// Inverse DCT and store of one 8x8 block, in processor-dependent variants.
//
// A variant is a small table of function pointers chosen once, when a decoder
// is built or reconfigured, from the processor's features; the block decoder
// calls through it and never tests features itself. Every variant shares the
// bit-stream decoding; only the transform and the stores differ.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrel {

enum class IdctVariantKind { Reference, Mmx, Sse, Sse2 };

struct CpuFeatures {
    bool mmx = false;
    bool cmov = false;
    bool sse = false;
    bool sse2 = false;
    bool avx2 = false;  // runs the vector build of the reference transform
};

// Transforms the 64 coefficients of `block` and writes the 8x8 samples,
// clamped to 0..255, at dst with the given row stride. Leaves the block all
// zero, ready for the next one (the vector forms clear it while it is in
// registers anyway).
using IdctPutFn = void (*)(std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride);

struct IdctVariant {
    IdctVariantKind kind;
    const char* name;
    IdctPutFn put;
    // The order `put` wants the coefficients in: raster order (row * 8 +
    // column) when null, else the index of each raster position, which spares
    // vector forms their shuffles. The block decoder stores its coefficients
    // accordingly.
    const std::uint8_t* order = nullptr;
};

// Where coefficient `raster` (row * 8 + column) is stored for the variant.
inline int CoefficientIndex(const IdctVariant& v, int raster) { return v.order ? v.order[raster] : raster; }

// The order of the vector form: the coefficients of the column pairs (0, 4),
// (2, 6), (1, 7) and (5, 3) side by side, row after row.
extern const std::array<std::uint8_t, 64> kVectorCoefficientOrder;

CpuFeatures DetectCpuFeatures();

// The variant the features call for: MMX when present, and when CMOV is also
// present SSE, then SSE2 (SSE2 wins over SSE).
IdctVariantKind ChooseIdctVariant(const CpuFeatures& features);

// The implementation to use for those features: the chosen variant when this
// build provides it, else the best provided one below it (at least the
// reference), in its fastest form the processor runs (the reference has a
// scalar and an AVX2 form with identical results). Prepares the variant's
// tables before returning.
const IdctVariant& SelectIdctVariant(const CpuFeatures& features);

// The integer reference transform with its clamp-table store.
void ReferenceIdctPut(std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride);
// The same transform on 256-bit vectors, equal bit for bit; needs AVX2 and
// takes the coefficients in kVectorCoefficientOrder.
void ReferenceIdctPutAvx2(std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride);

// The same transform with the final clamp to -256..255 instead of 0..255, for
// accuracy measurements of the arithmetic; results replace the coefficients.
void ReferenceIdctSigned(std::int16_t* block);

// Builds the reference variant's clamp table (1024 entries for -512..511)
// when it is not built yet; safe to call from several threads.
void PrepareReferenceIdct();

}  // namespace kestrel
