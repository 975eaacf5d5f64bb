// Owning wrappers for GLib values, so every early return frees what it took.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace kit::gtk {

// Null is skipped, so an empty Objeto is freed without a call.
struct SoltarObjeto {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// The deleter takes a plain gpointer, so any GObject type fits and every reset drops exactly one
// reference.
template <class T>
using Objeto = std::unique_ptr<T, SoltarObjeto>;

struct SoltarError {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using Error = std::unique_ptr<GError, SoltarError>;

struct SoltarTexto {
  void operator()(gchar* t) const { g_free(t); }
};
using TextoG = std::unique_ptr<gchar, SoltarTexto>;

struct SoltarBytes {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using Bytes = std::unique_ptr<GBytes, SoltarBytes>;

// Collects a GError out-parameter: `funcion(..., e.salida())`.
class ErrorDeSalida {
 public:
  // GLib expects the error slot to be empty when a call starts, so each ErrorDeSalida serves one
  // failing call.
  GError** salida() { return &e_; }
  explicit operator bool() const { return e_ != nullptr; }
  const GError* operator->() const { return e_; }
  const GError* get() const { return e_; }
  // Gives "unknown error" when no error is held or the error has no message.
  std::string mensaje() const { return e_ && e_->message ? e_->message : "unknown error"; }
  ~ErrorDeSalida() {
    if (e_) g_error_free(e_);
  }
  ErrorDeSalida() = default;
  // Copying is deleted: two copies would free the same GError twice.
  ErrorDeSalida(const ErrorDeSalida&) = delete;
  ErrorDeSalida& operator=(const ErrorDeSalida&) = delete;

 private:
  GError* e_ = nullptr;
};

}  // namespace kit::gtk
