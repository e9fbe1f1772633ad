// A system without libcurl, for whole-program tests: loaded with LD_PRELOAD, it answers a dlopen of libcurl as the
// loader answers for a library that is not installed, and hands every other call to the loader.
#include <dlfcn.h>

#include <cstring>

namespace {

using OpenFn = void* (*)(const char*, int);
using ErrorFn = char* (*)();

// The loader's own text for a missing library, given by the next dlerror on the thread that asked.
thread_local bool refused = false;
char kMissing[] = "libcurl.so.4: cannot open shared object file: No such file or directory";

}  // namespace

extern "C" void* dlopen(const char* file, int mode) {
    static const OpenFn real = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "dlopen"));
    if (file && std::strstr(file, "libcurl")) {
        refused = true;
        return nullptr;
    }
    return real(file, mode);
}

extern "C" char* dlerror() {
    static const ErrorFn real = reinterpret_cast<ErrorFn>(::dlsym(RTLD_NEXT, "dlerror"));
    if (refused) {
        refused = false;
        return kMissing;
    }
    return real();
}
