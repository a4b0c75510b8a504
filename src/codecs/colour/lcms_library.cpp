#include "lcms_library.h"

#include <dlfcn.h>

#include <mutex>

namespace codecs {

namespace {

// The library's name with its ABI version, as the system's loader knows it.
constexpr const char* kLcmsLibrary = "liblcms2.so.2";

template <typename Function>
bool Bind(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

void IgnoreLcmsError(cmsContext, cmsUInt32Number, const char*) {}

}  // namespace

const LcmsLibrary* LoadLcms() {
  static LcmsLibrary library;
  static const LcmsLibrary* loaded = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = dlopen(kLcmsLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    bool bound = true;
#define TOJPEG_LCMS_BIND(name) bound = bound && Bind(handle, #name, library.name);
    TOJPEG_LCMS_FUNCTIONS(TOJPEG_LCMS_BIND)
#undef TOJPEG_LCMS_BIND
    if (bound) {
      loaded = &library;
    } else {
      dlclose(handle);
    }
  });
  return loaded;
}

cmsContext CreateQuietContext(const LcmsLibrary& lcms) {
  cmsContext context = lcms.cmsCreateContext(nullptr, nullptr);
  if (context != nullptr) lcms.cmsSetLogErrorHandlerTHR(context, IgnoreLcmsError);
  return context;
}

}  // namespace codecs
