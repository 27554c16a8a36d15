// The parameter service library: reads the device's named parameters
// ("root.Image.I0.Appearance.Resolution", ...) as texts.
//
// The stand-in answers from DEVICE_ROOT/sim/parameters.conf, one "name=value"
// line per parameter ('#' starts a comment line), read again on every call so
// that a test or the demo can change the device between reads. Without the
// file the service is not up: every read fails with
// OV_PARAMETER_ERROR_UNAVAILABLE, as on a camera that starts it later.
//
//   OVParameter* parameters = ov_parameter_new("scenewatch", nullptr);
//   gchar* value = nullptr;
//   if (ov_parameter_get(parameters, "root.Brand.ProdNbr", &value, nullptr)) g_free(value);
//   ov_parameter_free(parameters);
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define OV_PARAMETER_ERROR (ov_parameter_error_quark())
GQuark ov_parameter_error_quark(void);

typedef enum {
  OV_PARAMETER_ERROR_NOT_FOUND = 0,
  OV_PARAMETER_ERROR_INVALID_ARGUMENT = 1,
  // The parameter service does not answer (not started yet).
  OV_PARAMETER_ERROR_UNAVAILABLE = 2,
} OVParameterErrorCode;

typedef struct _OVParameter OVParameter;

OVParameter* ov_parameter_new(const gchar* app_name, GError** error);
// TRUE with a new text in *value (free with g_free); FALSE with an error when
// the parameter cannot be read. A NULL handle reads nothing.
gboolean ov_parameter_get(OVParameter* handle, const gchar* name, gchar** value, GError** error);
void ov_parameter_free(OVParameter* handle);

G_END_DECLS

#ifdef __cplusplus
#include <string>

namespace ovparameter {
// Writes or replaces one parameter in DEVICE_ROOT/sim/parameters.conf.
void setForTest(const std::string& name, const std::string& value);
// Removes one parameter from the file.
void removeForTest(const std::string& name);
}  // namespace ovparameter
#endif
