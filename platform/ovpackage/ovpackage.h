// The package library: values that describe the running application's
// package, such as its name ("APPNAME").
//
// The stand-in reads "key=value" lines from DEVICE_ROOT/sim/package.conf; the
// application name falls back to the program's name when the file does not
// give one.
//
//   gchar* name = nullptr;
//   if (ov_package_get("APPNAME", &name, nullptr)) { ...; g_free(name); }
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define OV_PACKAGE_ERROR (ov_package_error_quark())
GQuark ov_package_error_quark(void);

// TRUE with a new text in *value (free with g_free); FALSE with an error
// when the package has no such value.
gboolean ov_package_get(const gchar* key, gchar** value, GError** error);

G_END_DECLS

#ifdef __cplusplus
namespace ovpackage {
// While set, every lookup fails.
void failLookupsForTest(bool fail);
}  // namespace ovpackage
#endif
