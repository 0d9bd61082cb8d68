/*
 * Picks the inverse DCT implementation that a decoder will call. Processor features give a wanted
 * kind, the kind gives a rank, and the provided list is searched for the highest rank that is not
 * above the wanted one and whose form the processor can run. The chosen entry's tables are
 * prepared before a reference to it is returned; that reference stays valid because the list is
 * static.
 */
#include "decode/idct.h"

namespace kestrel {

namespace {

struct Provided {
    IdctVariant variant;
    void (*prepare)();
    bool (*runs)(const CpuFeatures&);  // whether the processor can run this form
};

bool Always(const CpuFeatures&) { return true; }
bool WithAvx2(const CpuFeatures& f) { return f.avx2; }

// Implementations this build provides, slower forms first. Faster variants
// are added here with the kind they implement; selection falls back along
// the list.
const Provided kProvided[] = {
    {{IdctVariantKind::Reference, "reference", &ReferenceIdctPut, nullptr}, &PrepareReferenceIdct, &Always},
#if defined(__x86_64__) || defined(__i386__)
    {{IdctVariantKind::Reference, "reference-avx2", &ReferenceIdctPutAvx2,
      kVectorCoefficientOrder.data()}, &PrepareReferenceIdct, &WithAvx2},
#endif
};

int Rank(IdctVariantKind kind) {
    switch (kind) {
        case IdctVariantKind::Reference: return 0;
        case IdctVariantKind::Mmx: return 1;
        case IdctVariantKind::Sse: return 2;
        case IdctVariantKind::Sse2: return 3;
    }
    return 0;
}

}  // namespace

CpuFeatures DetectCpuFeatures() {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    f.mmx = __builtin_cpu_supports("mmx");
    f.cmov = __builtin_cpu_supports("cmov");
    f.sse = __builtin_cpu_supports("sse");
    f.sse2 = __builtin_cpu_supports("sse2");
    f.avx2 = __builtin_cpu_supports("avx2");
#endif
    return f;
}

IdctVariantKind ChooseIdctVariant(const CpuFeatures& features) {
    IdctVariantKind kind = IdctVariantKind::Reference;
    if (features.mmx) kind = IdctVariantKind::Mmx;
    if (features.cmov) {
        if (features.sse) kind = IdctVariantKind::Sse;
        if (features.sse2) kind = IdctVariantKind::Sse2;
    }
    return kind;
}

const IdctVariant& SelectIdctVariant(const CpuFeatures& features) {
    const int wanted = Rank(ChooseIdctVariant(features));
    const Provided* best = &kProvided[0];
    for (const Provided& p : kProvided) {
        const int rank = Rank(p.variant.kind);
        // The >= lets a later entry replace an earlier one of equal rank: with MMX, CMOV, SSE2 and
        // AVX2 present, wanted is 3, both reference forms rank 0, and the AVX2 form wins. The
        // first entry runs on any processor, so the starting value of best is a valid fallback.
        if (rank <= wanted && rank >= Rank(best->variant.kind) && p.runs(features)) best = &p;
    }
    best->prepare();
    return best->variant;
}

}  // namespace kestrel
