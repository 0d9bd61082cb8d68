/*
 * Opens FFmpeg's four libraries with dlopen and fills one table of function pointers with dlsym.
 * Get builds that table through Load on its first call and hands out the same const object
 * afterwards, so a failed load is not tried again; Loaded reports the outcome. This define has to
 * come before the include, or the header's redirects would replace the very names that Load looks
 * up.
 */
#define KESTREL_AV_LIBRARY_IMPL
#include "export/av_library.h"

#include <dlfcn.h>

#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswscale/version.h>

namespace kestrel::av {

namespace {

// Two levels are needed because # does not expand its argument: KESTREL_STR2 alone would yield the
// text LIBAVUTIL_VERSION_MAJOR, not its number.
#define KESTREL_STR2(x) #x
#define KESTREL_STR(x) KESTREL_STR2(x)

// The versions this program was built against.
const char* const kAvutil = "libavutil.so." KESTREL_STR(LIBAVUTIL_VERSION_MAJOR);
const char* const kAvcodec = "libavcodec.so." KESTREL_STR(LIBAVCODEC_VERSION_MAJOR);
const char* const kAvformat = "libavformat.so." KESTREL_STR(LIBAVFORMAT_VERSION_MAJOR);
const char* const kSwscale = "libswscale.so." KESTREL_STR(LIBSWSCALE_VERSION_MAJOR);

Library Load() {
    Library lib;
    void* handles[4] = {};
    const char* const names[4] = {kAvutil, kAvcodec, kAvformat, kSwscale};
    for (int i = 0; i < 4; ++i) {
        handles[i] = dlopen(names[i], RTLD_NOW | RTLD_GLOBAL);
        if (!handles[i]) {
            const char* why = dlerror();
            lib.error = std::string("cannot load ") + names[i] + (why ? std::string(": ") + why : std::string());
            return lib;
        }
    }
    void* const avutil = handles[0];
    void* const avcodec = handles[1];
    void* const avformat = handles[2];
    void* const swscale = handles[3];
// A missing symbol returns a fresh Library, so callers see every pointer null, not a half-filled
// table.
#define KESTREL_AV_RESOLVE(handle, name)                                        \
    lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name));    \
    if (!lib.name) {                                                           \
        Library missing;                                                       \
        missing.error = "cannot find " #name " in FFmpeg's libraries";        \
        return missing;                                                        \
    }
    KESTREL_AV_FUNCTIONS(KESTREL_AV_RESOLVE)
#undef KESTREL_AV_RESOLVE
    lib.loaded = true;
    return lib;
}

}  // namespace

const Library& Get() {
    static const Library library = Load();  // the libraries stay loaded for the process
    return library;
}

bool Loaded(std::string* error) {
    const Library& lib = Get();
    if (!lib.loaded && error) *error = lib.error;
    return lib.loaded;
}

}  // namespace kestrel::av
