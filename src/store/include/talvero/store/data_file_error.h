// DataFileError: the error of every reader and writer of a data file under data_root.
//
// `Io` when a file-system operation failed (the system's text), `Parse` when the content could
// not be read or written as JSON (the reader's or writer's text). Its text form is "io: {}" or
// "parse: {}"; commands answer the object {"kind": "Io"|"Parse", "message": text}.
#pragma once

#include <string>

#include "talvero/common/json.h"

namespace talvero::store {

struct DataFileError {
  enum class Kind { kIo, kParse };
  Kind kind = Kind::kIo;
  std::string message;

  static DataFileError io(std::string message) { return {Kind::kIo, std::move(message)}; }
  static DataFileError parse(std::string message) { return {Kind::kParse, std::move(message)}; }
  // An Io error with the text of errno value `errnum`.
  static DataFileError from_errno(int errnum);

  std::string text() const;
  friend bool operator==(const DataFileError&, const DataFileError&) = default;
};

std::string data_file_error_text(const DataFileError& e);
Json data_file_error_json(const DataFileError& e);

// The system's text for an errno value, as it appears in Io errors.
std::string system_error_text(int errnum);

}  // namespace talvero::store
