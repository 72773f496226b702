// Opening gdk-pixbuf on first use.
#include "features/ocr/jobs/pixbuf_library.h"

#include <dlfcn.h>

namespace tovemar::ocr {

namespace {

// Opens gdk-pixbuf with dlopen and collects the addresses of its functions in one table. The first
// call of pixbuf_library() runs open_library(), which passes each name and its field to resolve(),
// and the outcome is kept for the life of the process. The table is all or nothing: one missing
// function makes pixbuf_library() return null.
constexpr const char* kSoname = "libgdk_pixbuf-2.0.so.0";

// F is deduced from the field, so the cast takes its signature from the header's decltype. Nothing
// ties the name string to the field: a wrong pair still compiles and resolves.
template <class F>
bool resolve(void* handle, const char* name, F& into) {
  into = reinterpret_cast<F>(dlsym(handle, name));
  return into != nullptr;
}

struct Loaded {
  PixbufLibrary functions{};
  bool ok = false;
};

Loaded open_library() {
  Loaded out;
  // Never closed: GLib's types, once registered, stay for the process.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return out;
  auto& f = out.functions;
  // The chain stops at the first name not found. The pointers after it stay null, and ok stays
  // false, so the half-filled table is not handed out.
  out.ok = resolve(handle, "gdk_pixbuf_loader_new_with_type", f.loader_new_with_type) &&
           resolve(handle, "gdk_pixbuf_loader_set_size", f.loader_set_size) &&
           resolve(handle, "gdk_pixbuf_loader_write", f.loader_write) &&
           resolve(handle, "gdk_pixbuf_loader_close", f.loader_close) &&
           resolve(handle, "gdk_pixbuf_loader_get_pixbuf", f.loader_get_pixbuf) &&
           resolve(handle, "gdk_pixbuf_get_option", f.get_option) &&
           resolve(handle, "gdk_pixbuf_apply_embedded_orientation", f.apply_embedded_orientation) &&
           resolve(handle, "gdk_pixbuf_save", f.save) && resolve(handle, "gdk_pixbuf_get_width", f.get_width) &&
           resolve(handle, "gdk_pixbuf_get_height", f.get_height) &&
           resolve(handle, "gdk_pixbuf_get_rowstride", f.get_rowstride) &&
           resolve(handle, "gdk_pixbuf_get_pixels", f.get_pixels) &&
           resolve(handle, "gdk_pixbuf_get_n_channels", f.get_n_channels) &&
           resolve(handle, "gdk_pixbuf_rotate_simple", f.rotate_simple) &&
           resolve(handle, "gdk_pixbuf_new_subpixbuf", f.new_subpixbuf) &&
           resolve(handle, "gdk_pixbuf_new", f.new_pixbuf) && resolve(handle, "g_object_ref", f.object_ref) &&
           resolve(handle, "g_object_unref", f.object_unref) &&
           resolve(handle, "g_signal_connect_data", f.signal_connect_data) &&
           resolve(handle, "g_error_free", f.error_free) && resolve(handle, "g_clear_error", f.clear_error);
  return out;
}

}  // namespace

const PixbufLibrary* pixbuf_library() {
  // A failed opening is remembered as well: later calls return null without trying dlopen again.
  static const Loaded library = open_library();
  return library.ok ? &library.functions : nullptr;
}

}  // namespace tovemar::ocr
