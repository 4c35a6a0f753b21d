#pragma once
// Owning handles for GLib objects: a reference released when the handle goes.

#include <glib-object.h>

#include <memory>

namespace norvanta::shell {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Takes over a reference the caller already owns ("transfer full").
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

// Adds a reference of its own to an object the caller only borrows.
template <class T>
GObjectRef<T> retain(T* object) {
  return GObjectRef<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace norvanta::shell
