#include "talvero/store/data_file_error.h"

#include <cstring>

namespace talvero::store {

DataFileError DataFileError::from_errno(int errnum) { return io(system_error_text(errnum)); }

std::string DataFileError::text() const { return data_file_error_text(*this); }

std::string data_file_error_text(const DataFileError& e) {
  return (e.kind == DataFileError::Kind::kIo ? "io: " : "parse: ") + e.message;
}

Json data_file_error_json(const DataFileError& e) {
  return Json{{"kind", e.kind == DataFileError::Kind::kIo ? "Io" : "Parse"},
              {"message", e.message}};
}

std::string system_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(errnum, buf, sizeof buf);
}

}  // namespace talvero::store
