// Opening libcurl on first use.
#include "net/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace tovemar::net {

namespace {

// The soname the program was built against (CURL_VERSION_MAJOR 7 and 8 both
// ship as .so.4).
constexpr const char* kSoname = "libcurl.so.4";

// The outcome of the one attempt to open the library, kept until exit and read by both public
// functions. The pointers may be partly null while ok is false.
struct Loaded {
  CurlLibrary functions{};
  bool ok = false;
  std::string error;
};

template <class F>
bool resolve(void* handle, const char* name, F& into, std::string& error) {
  into = reinterpret_cast<F>(dlsym(handle, name));
  // Only the first missing name is kept; later misses find the text already filled.
  if (!into && error.empty()) error = std::string("libcurl lacks ") + name;
  return into != nullptr;
}

Loaded open_library() {
  Loaded out;
  // Never closed: handles and callbacks of the library live until exit.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    out.error = std::string("libcurl could not be loaded: ") + (why ? why : kSoname);
    return out;
  }
  auto& f = out.functions;
  // &= does not short-circuit, so the remaining names are still looked up after a miss.
  bool ok = true;
  ok &= resolve(handle, "curl_global_init", f.global_init, out.error);
  ok &= resolve(handle, "curl_easy_init", f.easy_init, out.error);
  ok &= resolve(handle, "curl_easy_cleanup", f.easy_cleanup, out.error);
  ok &= resolve(handle, "curl_easy_reset", f.easy_reset, out.error);
  ok &= resolve(handle, "curl_easy_setopt", f.easy_setopt, out.error);
  ok &= resolve(handle, "curl_easy_perform", f.easy_perform, out.error);
  ok &= resolve(handle, "curl_easy_getinfo", f.easy_getinfo, out.error);
  ok &= resolve(handle, "curl_easy_strerror", f.easy_strerror, out.error);
  ok &= resolve(handle, "curl_slist_append", f.slist_append, out.error);
  ok &= resolve(handle, "curl_slist_free_all", f.slist_free_all, out.error);
  ok &= resolve(handle, "curl_url", f.url, out.error);
  ok &= resolve(handle, "curl_url_cleanup", f.url_cleanup, out.error);
  ok &= resolve(handle, "curl_url_set", f.url_set, out.error);
  ok &= resolve(handle, "curl_url_get", f.url_get, out.error);
  ok &= resolve(handle, "curl_url_strerror", f.url_strerror, out.error);
  ok &= resolve(handle, "curl_free", f.free, out.error);
  if (!ok) return out;
  // Runs within the initialisation of the static in loaded, so it comes before a caller can get
  // hold of easy_init.
  f.global_init(CURL_GLOBAL_DEFAULT);
  out.ok = true;
  return out;
}

const Loaded& loaded() {
  // Concurrent first callers wait until this initialisation is done. A failure is kept as well:
  // later calls return the same error without trying again.
  static const Loaded library = open_library();
  return library;
}

}  // namespace

const CurlLibrary* curl_library() {
  const auto& l = loaded();
  return l.ok ? &l.functions : nullptr;
}

const std::string& curl_library_error() { return loaded().error; }

}  // namespace tovemar::net
