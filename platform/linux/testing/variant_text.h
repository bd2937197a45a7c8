// GVariant's own text form of a D-Bus value ("'Talvero'", "(1, [<...>])"), as tests compare it.
#pragma once

#include <glib.h>

#include <string>

namespace talvero::testing {

inline std::string variant_text(GVariant* value) {
  gchar* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

}  // namespace talvero::testing
