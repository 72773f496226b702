// gdk-pixbuf, opened when the first picture is decoded or written rather
// than by the dynamic loader at every start: with GLib, GIO and the image
// libraries it brings, it served only the OCR jobs.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace tovemar::ocr {

// The functions the image preparation calls, resolved from the library (the
// GLib ones through it, from the libraries it depends on).
struct PixbufLibrary {
  decltype(&::gdk_pixbuf_loader_new_with_type) loader_new_with_type;
  decltype(&::gdk_pixbuf_loader_set_size) loader_set_size;
  decltype(&::gdk_pixbuf_loader_write) loader_write;
  decltype(&::gdk_pixbuf_loader_close) loader_close;
  decltype(&::gdk_pixbuf_loader_get_pixbuf) loader_get_pixbuf;
  decltype(&::gdk_pixbuf_get_option) get_option;
  decltype(&::gdk_pixbuf_apply_embedded_orientation) apply_embedded_orientation;
  decltype(&::gdk_pixbuf_save) save;
  decltype(&::gdk_pixbuf_get_width) get_width;
  decltype(&::gdk_pixbuf_get_height) get_height;
  decltype(&::gdk_pixbuf_get_rowstride) get_rowstride;
  decltype(&::gdk_pixbuf_get_pixels) get_pixels;
  decltype(&::gdk_pixbuf_get_n_channels) get_n_channels;
  decltype(&::gdk_pixbuf_rotate_simple) rotate_simple;
  decltype(&::gdk_pixbuf_new_subpixbuf) new_subpixbuf;
  decltype(&::gdk_pixbuf_new) new_pixbuf;
  decltype(&::g_object_ref) object_ref;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_signal_connect_data) signal_connect_data;
  decltype(&::g_error_free) error_free;
  decltype(&::g_clear_error) clear_error;
};

// The library, opened on the first call; nothing when it cannot be opened or
// lacks a function. Safe from any thread.
const PixbufLibrary* pixbuf_library();

}  // namespace tovemar::ocr
